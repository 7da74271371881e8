// Unpacking layer archives: ordinary content with inner links, and hostile entries that
// must not reach outside the destination.
#include <gtest/gtest.h>

#include "bootstrap/unpack.h"
#include "support/descriptor_limit.h"
#include "support/dist_helpers.h"

namespace vantorix::dist {
namespace {

namespace fs = std::filesystem;
using testing::TarEntry;
using Kind = TarEntry::Kind;

// dest() sits inside outside(), so a file written to outside() / "escape.txt" shows whether
// unpacking reached one level above the destination.
class Unpack : public ::testing::Test {
 protected:
  fs::path archive() const { return tmp_.path() / "layer.tar.gz"; }
  fs::path dest() const { return tmp_.path() / "work" / "stage"; }
  fs::path outside() const { return tmp_.path() / "work"; }
  testing::DistTempDir tmp_;
};

// "node/lib/top" points to "../.." from node/lib, which lands exactly on the destination and is
// kept; a leading "./" in an entry name is dropped; the hard link shares the file, so its link
// count is 2.
TEST_F(Unpack, KeepsFoldersFilesAndInnerLinksWorking) {
  testing::write_tar_gz(archive(), {
                                       {Kind::Dir, "node/", ""},
                                       {Kind::Dir, "node/bin/", ""},
                                       {Kind::File, "node/lib/npm/cli.js", "console.log(1)"},
                                       {Kind::Symlink, "node/bin/npm", "../lib/npm/cli.js"},
                                       {Kind::Symlink, "node/lib/.bin", "npm"},
                                       {Kind::Hardlink, "node/lib/copy.js", "node/lib/npm/cli.js"},
                                       {Kind::File, "./node/README", "hi"},
                                       // Climbs exactly to the destination.
                                       {Kind::Symlink, "node/lib/top", "../.."},
                                   });
  ASSERT_TRUE(unpack_tar_gz(archive(), dest()).is_ok());
  EXPECT_EQ(testing::read_text_file(dest() / "node/bin/npm"), "console.log(1)");
  EXPECT_TRUE(fs::is_symlink(dest() / "node/bin/npm"));
  // The link keeps its target text as written in the archive, relative and unresolved.
  EXPECT_EQ(fs::read_symlink(dest() / "node/bin/npm"), "../lib/npm/cli.js");
  // .bin points to the npm folder, so cli.js can be read through it.
  EXPECT_EQ(testing::read_text_file(dest() / "node/lib/.bin/cli.js"), "console.log(1)");
  EXPECT_EQ(testing::read_text_file(dest() / "node/lib/copy.js"), "console.log(1)");
  EXPECT_EQ(fs::hard_link_count(dest() / "node/lib/copy.js"), 2u);
  EXPECT_EQ(testing::read_text_file(dest() / "node/README"), "hi");
  EXPECT_EQ(fs::read_symlink(dest() / "node/lib/top"), "../..");
  // Going through "top" leads back into the destination, to node/README.
  EXPECT_EQ(testing::read_text_file(dest() / "node/lib/top/node/README"), "hi");
}

// An existing file at an entry's path is overwritten with the archive's content.
TEST_F(Unpack, ReplacesExistingFiles) {
  testing::write_text_file(dest() / "a.txt", "old");
  testing::write_tar_gz(archive(), {{Kind::File, "a.txt", "new"}});
  ASSERT_TRUE(unpack_tar_gz(archive(), dest()).is_ok());
  EXPECT_EQ(testing::read_text_file(dest() / "a.txt"), "new");
}

struct HostileCase {
  const char* name;
  std::vector<TarEntry> entries;
  // Paths (relative to the destination) that must hold these contents afterwards.
  std::vector<std::pair<std::string, std::string>> inside;
  // Paths (relative to the destination) that must not exist afterwards.
  std::vector<std::string> absent = {};
};

// Every case starts from an empty work folder holding only the marker file, and unpacking must
// still succeed: unsafe entries are left out or placed inside, never turned into a failure.
// "sneaky" shows why resolving lexically is not enough: self points to ".", so self/.. is the
// destination's parent and self/../escape.txt lands in outside().
TEST_F(Unpack, HostileEntriesStayInsideOrAreLeftOut) {
  const std::vector<HostileCase> cases = {
      {"parent-folder component", {{Kind::File, "../escape.txt", "x"}, {Kind::File, "a/../../escape.txt", "x"}}, {}},
      {"absolute name loses its root", {{Kind::File, "/abs/escape.txt", "x"}}, {{"abs/escape.txt", "x"}}},
      {"drive prefix is dropped", {{Kind::File, "C:/win/escape.txt", "x"}}, {{"win/escape.txt", "x"}}},
      {"link out of the folder, then a file through it",
       {{Kind::Symlink, "out", ".."}, {Kind::File, "out/escape.txt", "x"}},
       {{"out/escape.txt", "x"}}},
      {"absolute link, then a file through it",
       {{Kind::Symlink, "abs", "/tmp"}, {Kind::File, "abs/escape.txt", "x"}},
       {{"abs/escape.txt", "x"}}},
      // Links that climb one folder higher than their own folder allows.
      {"lone link to the parent folder", {{Kind::Symlink, "up", ".."}}, {}, {"up"}},
      {"link that climbs out from a sub-folder",
       {{Kind::Dir, "sub/", ""}, {Kind::Symlink, "sub/up", "../.."}, {Kind::Symlink, "sub/deep/out", "../../../escape.txt"}},
       {},
       {"sub/up", "sub/deep/out"}},
      {"link that climbs after descending",
       {{Kind::Symlink, "self", "."}, {Kind::Symlink, "sneaky", "self/../escape.txt"}},
       {}},
      {"hard link to a system file", {{Kind::Hardlink, "passwd", "/etc/passwd"}}, {}},
      {"hard link through a parent folder", {{Kind::Hardlink, "h", "../escape.txt"}}, {}},
      // A second name for an inner link one folder higher would climb out of the folder.
      {"hard link to a symbolic link",
       {{Kind::Dir, "d/", ""}, {Kind::Symlink, "d/up", ".."}, {Kind::Hardlink, "h", "d/up"}},
       {},
       {"h"}},
      {"hard link to a name no entry had", {{Kind::Hardlink, "h", "nothing"}}, {}, {"h"}},
      // The link gives way to a folder: the entry is neither written through it nor lost.
      {"file below an inner link to a folder",
       {{Kind::Dir, "rt/lib64/", ""}, {Kind::Symlink, "rt/lib", "lib64"}, {Kind::File, "rt/lib/libfoo.so", "elf"}},
       {{"rt/lib/libfoo.so", "elf"}},
       {"rt/lib64/libfoo.so"}},
      {"link and second name below an inner link to a folder",
       {{Kind::File, "real/a", "a"},
        {Kind::Symlink, "lib", "real"},
        {Kind::Symlink, "lib/s", "../real/a"},
        {Kind::Hardlink, "lib/h", "real/a"}},
       {{"lib/h", "a"}},
       {"real/s", "real/h"}},
      {"a later entry replaces a link, not its target",
       {{Kind::File, "target", "t"}, {Kind::Symlink, "f", "target"}, {Kind::File, "f", "new"}},
       {{"target", "t"}, {"f", "new"}}},
      {"a later entry replaces a second name, not the first",
       {{Kind::File, "a", "orig"}, {Kind::Hardlink, "b", "a"}, {Kind::File, "b", "new"}},
       {{"a", "orig"}, {"b", "new"}}},
      {"fifo is skipped", {{Kind::Fifo, "pipe", ""}, {Kind::File, "after", "ok"}}, {{"after", "ok"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Resets state between cases so one case's leftovers cannot hide another's escape.
    fs::remove_all(outside());
    fs::remove(tmp_.path() / "escape.txt");
    testing::write_text_file(outside() / "escape.txt", "untouched");
    testing::write_tar_gz(archive(), c.entries);
    auto r = unpack_tar_gz(archive(), dest());
    ASSERT_TRUE(r.is_ok()) << r.error();
    EXPECT_EQ(testing::read_text_file(outside() / "escape.txt"), "untouched");
    EXPECT_FALSE(fs::exists(tmp_.path() / "escape.txt"));
    for (const auto& [path, content] : c.inside) {
      // symlink_status makes a link to a regular file fail this check; the path must itself be a
      // regular file.
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dest() / path))) << path;
      EXPECT_EQ(testing::read_text_file(dest() / path), content) << path;
    }
    for (const auto& path : c.absent) EXPECT_FALSE(fs::exists(fs::symlink_status(dest() / path))) << path;
    // Nothing in the destination is a link leading outside or a second name of an outside file.
    for (const auto& e : fs::recursive_directory_iterator(dest())) {
      EXPECT_NE(e.path().filename(), "passwd");
      if (e.is_symlink()) {
        const fs::path resolved = fs::weakly_canonical(e.path());
        const std::string root = fs::canonical(dest()).string();
        EXPECT_EQ(resolved.string().rfind(root, 0), 0u) << e.path() << " -> " << resolved;
      }
      if (e.is_fifo()) ADD_FAILURE() << "fifo created: " << e.path();
    }
  }
}

// Links already in the destination before unpacking are replaced, not followed: "up" becomes a
// real folder holding the new file and "file" a regular file, while the outside marker stays
// untouched.
TEST_F(Unpack, LinksTheFolderHeldBeforeAreNeverWrittenThrough) {
  testing::write_text_file(outside() / "escape.txt", "untouched");
  fs::create_directories(dest());
  fs::create_directory_symlink(outside(), dest() / "up");
  fs::create_symlink(outside() / "escape.txt", dest() / "file");
  testing::write_tar_gz(archive(), {{Kind::File, "up/escape.txt", "x"}, {Kind::File, "file", "new"}});
  ASSERT_TRUE(unpack_tar_gz(archive(), dest()).is_ok());
  EXPECT_EQ(testing::read_text_file(outside() / "escape.txt"), "untouched");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dest() / "file")));
  EXPECT_EQ(testing::read_text_file(dest() / "file"), "new");
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(dest() / "up")));
  EXPECT_EQ(testing::read_text_file(dest() / "up/escape.txt"), "x");
}

// The owner keeps reading, writing and searching every folder: a normal user moves the
// unpacked tree into place and removes it later.
TEST_F(Unpack, FoldersKeepTheOwnersBitsAndTheArchivesOthersLessTheUmask) {
  // The umask is restored when the block ends, even if an assertion fails. With umask 027, 0555
  // gives 0700 for the owner plus 055 & ~027 = 050, so 0750; 0500 gives 0700; 0777 gives 0750;
  // "late" takes its last entry, 0555, so 0750.
  struct Umask {
    mode_t before = ::umask(027);
    ~Umask() { ::umask(before); }
  } umask;
  testing::write_tar_gz(archive(), {
                                       {Kind::Dir, "ro/", "", 0555},
                                       {Kind::File, "ro/a", "a"},
                                       {Kind::Dir, "ro/sub/", "", 0500},
                                       {Kind::File, "ro/sub/b", "b"},
                                       {Kind::Dir, "open/", "", 0777},
                                       // Listed after its content, and twice: the last entry decides.
                                       {Kind::File, "late/c", "c"},
                                       {Kind::Dir, "late/", "", 0700},
                                       {Kind::Dir, "late/", "", 0555},
                                   });
  ASSERT_TRUE(unpack_tar_gz(archive(), dest()).is_ok());
  const std::vector<std::pair<std::string, fs::perms>> folders = {
      {"ro", fs::perms(0750)}, {"ro/sub", fs::perms(0700)}, {"open", fs::perms(0750)}, {"late", fs::perms(0750)}};
  for (const auto& [path, perms] : folders)
    EXPECT_EQ(fs::status(dest() / path).permissions(), perms) << path;
  EXPECT_EQ(testing::read_text_file(dest() / "ro/sub/b"), "b");
  EXPECT_EQ(testing::read_text_file(dest() / "late/c"), "c");
}

// A link deep in the top folder that climbs out of it is found below any depth, or the
// check fails: it never passes on a walk that stopped short.
TEST_F(Unpack, LinksLeavingATopFolderAreFoundOrTheCheckFails) {
  // The link sits below node and 100 "d" folders; the first 100 of its 101 "../" steps climb back
  // to node and the last leaves it, so the target is dest/x, inside the destination but outside
  // node.
  constexpr int kDepth = 100;
  std::string folder = "node";
  for (int i = 0; i < kDepth; ++i) folder += "/d";
  std::string climb;
  for (int i = 0; i <= kDepth; ++i) climb += "../";
  // Inside the destination, one level out of "node".
  testing::write_tar_gz(archive(), {{Kind::File, folder + "/file", "x"}, {Kind::Symlink, folder + "/out", climb + "x"}});
  // Unpacking keeps the link because it stays inside the destination; only the later check on node
  // should remove it.
  ASSERT_TRUE(unpack_tar_gz(archive(), dest()).is_ok());
  ASSERT_TRUE(fs::is_symlink(dest() / folder / "out"));

  Result<Unit> checked = Result<Unit>::ok({});
  {
    // For this block the process may open only 48 descriptors, fewer than the 101 folder levels.
    // The walk must then either remove the link or fail with an "unpack <folder>: " error; it may
    // not report success while the link remains.
    const testing::DescriptorLimit fewer_descriptors_than_folders(48);
    checked = remove_links_leaving(dest() / "node");
  }
  if (checked) EXPECT_FALSE(fs::exists(fs::symlink_status(dest() / folder / "out"))) << "the leaving link stayed";
  else EXPECT_EQ(checked.error().rfind("unpack " + (dest() / "node").string() + ": ", 0), 0u) << checked.error();
  // Without the lower limit the walk must finish, remove the link and leave the ordinary file
  // alone.
  ASSERT_TRUE(remove_links_leaving(dest() / "node").is_ok());
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest() / folder / "out")));
  EXPECT_TRUE(fs::exists(dest() / folder / "file"));
}

TEST_F(Unpack, DamagedArchivesFailWithTheArchiveName) {
  testing::write_text_file(archive(), "this is not gzip data at all");
  auto r = unpack_tar_gz(archive(), dest());
  ASSERT_FALSE(r.is_ok());
  EXPECT_TRUE(r.error().starts_with("unpack " + archive().string() + ": ")) << r.error();

  // A missing archive fails at the open step, with "open" and the archive path in the error
  // instead of "unpack".
  auto missing = unpack_tar_gz(tmp_.path() / "none.tar.gz", dest());
  ASSERT_FALSE(missing.is_ok());
  EXPECT_TRUE(missing.error().starts_with("open " + (tmp_.path() / "none.tar.gz").string() + ": ")) << missing.error();

  // A gzip stream cut in the middle: the entries before the cut stay, the unpack fails.
  std::string big;
  // 20000 lines of multiples of 7919 make "big" bulky enough that half the compressed file ends
  // partway through the archive, after "first".
  for (int i = 0; i < 20000; ++i) big += std::to_string(i * 7919) + "\n";
  testing::write_tar_gz(archive(), {{Kind::File, "first", "1"}, {Kind::File, "big", big}});
  const std::string whole = testing::read_text_file(archive());
  // Keeping only the first half of the bytes cuts the gzip stream, so unpacking must end in an
  // error rather than a partial success.
  testing::write_text_file(archive(), whole.substr(0, whole.size() / 2));
  auto cut = unpack_tar_gz(archive(), dest());
  ASSERT_FALSE(cut.is_ok());
  EXPECT_TRUE(cut.error().starts_with("unpack ")) << cut.error();
}

}  // namespace
}  // namespace vantorix::dist
