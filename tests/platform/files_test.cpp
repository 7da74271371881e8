// Removing trees without following links, files locked against other holders, and the
// temporary folder that is the user's alone.
#include "platform/files.h"

#include <fcntl.h>
#include <sched.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <optional>
#include <thread>

#include "support/bridge_package.h"
#include "support/descriptor_limit.h"
#include "support/normal_user.h"
#include "support/temp_folder.h"

namespace vantorix::platform {
namespace {

namespace fs = std::filesystem;

class Files : public ::testing::Test {
 protected:
  static void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  const testing::TempFolder temp_{"vantorix-files"};
  const fs::path dir_ = temp_.path();
};

TEST_F(Files, RemoveTreeTakesReadOnlyFoldersButNothingBehindALink) {
  const fs::path outside = dir_ / "outside";
  write(outside / "kept", "kept");
  fs::permissions(outside, fs::perms(0555));
  const fs::path tree = dir_ / "tree";
  write(tree / "ro/sub/file", "x");
  fs::create_directory_symlink(outside, tree / "ro/sub/out");
  fs::create_directory_symlink(outside, dir_ / "link");
  for (const char* folder : {"ro/sub", "ro", ""}) fs::permissions(tree / folder, fs::perms(0500));

  EXPECT_TRUE(remove_tree(tree));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_TRUE(remove_tree(dir_ / "link"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "link")));
  EXPECT_EQ(read(outside / "kept"), "kept");
  EXPECT_EQ(fs::status(outside).permissions(), fs::perms(0555));
  EXPECT_TRUE(remove_tree(dir_ / "missing"));
}

// A normal user removes folders closed to everyone, also where no /proc is mounted (as in
// some sandboxes), and changes nothing behind a link.
TEST_F(Files, ANormalUserRemovesClosedFoldersWithoutProc) {
  const testing::TempFolder reachable("vantorix-files", testing::place_a_normal_user_reaches());
  const fs::path home = reachable.path() / "home";
  write(home / "outside/kept", "kept");
  fs::create_directories(home / "tree/closed/inner");
  write(home / "tree/closed/inner/file", "x");
  fs::create_directory_symlink(home / "outside", home / "tree/closed/out");
  const auto run = testing::run_as_normal_user(
      home,
      [&]() -> std::string {
        if (fs::exists("/proc/self")) return "/proc is still there";
        fs::permissions(home / "outside", fs::perms(0555));
        for (const char* folder : {"tree/closed/inner", "tree/closed", "tree"}) fs::permissions(home / folder, fs::perms(0));
        if (!remove_tree(home / "tree")) return "remove_tree failed";
        std::string failures;
        if (fs::exists(fs::symlink_status(home / "tree"))) failures += "the tree is left\n";
        if (read(home / "outside/kept") != "kept") failures += "a file behind the link went\n";
        if (fs::status(home / "outside").permissions() != fs::perms(0555)) failures += "the folder behind the link changed\n";
        return failures;
      },
      [] {
        const bool detached = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                              ::umount2("/proc", MNT_DETACH) == 0;
        return detached ? std::string() : std::string("cannot detach /proc: ") + std::strerror(errno);
      });
  if (!run.skipped.empty()) GTEST_SKIP() << run.skipped;
  EXPECT_EQ(run.failure, "");
}

// A tree deeper than the descriptors the process may hold goes as a shallow one does.
TEST_F(Files, RemoveTreeTakesATreeDeeperThanTheDescriptorLimit) {
  constexpr int kDepth = 300;
  const fs::path tree = dir_ / "tree";
  fs::create_directory(tree);
  // Made through descriptors: the deepest path is longer than a path may be.
  int folder = ::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < kDepth && folder >= 0; ++i) {
    const int below = ::mkdirat(folder, "level", 0755) == 0 ? ::openat(folder, "level", O_RDONLY | O_DIRECTORY) : -1;
    if (i == kDepth / 2) ::close(::openat(folder, "file", O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    ::close(folder);
    folder = below;
  }
  ASSERT_GE(folder, 0);
  ::close(folder);

  bool removed = false;
  {
    const testing::DescriptorLimit fewer_descriptors_than_folders(64);
    removed = remove_tree(tree);
  }
  EXPECT_TRUE(removed);
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
}

TEST_F(Files, ALockedFileHasOneHolderAndGoesBeforeItsLockEnds) {
  const fs::path path = dir_ / "archive";
  auto first = LockedFile::take(path, LockedFile::Open::create, LockedFile::Wait::no);
  ASSERT_TRUE(first) << first.error();
  EXPECT_FALSE(first.value().waited());
  std::FILE* stream = first.value().rewrite();
  ASSERT_NE(stream, nullptr);
  std::fputs("first", stream);
  std::fclose(stream);

  const auto second = LockedFile::take(path, LockedFile::Open::existing, LockedFile::Wait::no);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "locked");

  // A wait with a limit ends at that limit while the holder holds on.
  const auto given_up = LockedFile::take(path, LockedFile::Open::existing, LockedFile::Wait::yes,
                                         LockedFile::Clock::now() + std::chrono::milliseconds(200));
  ASSERT_FALSE(given_up);
  EXPECT_EQ(given_up.error(), "locked");

  // A waiter gets the file made after the holder removed its own, never the removed one.
  auto waiter = std::async(std::launch::async, [&] {
    auto taken = LockedFile::take(path, LockedFile::Open::create, LockedFile::Wait::yes,
                                  LockedFile::Clock::now() + std::chrono::minutes(2));
    return taken && taken.value().held();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(first.value().remove());
  first = Result<LockedFile>::err("released");
  EXPECT_TRUE(waiter.get());
  EXPECT_EQ(read(path), "");

  // Never through a link, nor anything but a regular file.
  fs::create_symlink(path, dir_ / "link");
  EXPECT_FALSE(LockedFile::take(dir_ / "link", LockedFile::Open::existing, LockedFile::Wait::no));
  EXPECT_FALSE(LockedFile::take(dir_, LockedFile::Open::existing, LockedFile::Wait::no));
  EXPECT_FALSE(LockedFile::take(dir_ / "none", LockedFile::Open::existing, LockedFile::Wait::no));
}

// The folder for the user's own temporary files, in a temporary folder shared as /tmp is:
// what another user made or can replace is never it.
// A link at `link` to `target`, of another user where this one may hand it over (root).
fs::path link_of_another_user(const fs::path& target, const fs::path& link) {
  fs::create_directory_symlink(target, link);
  if (::geteuid() == 0) EXPECT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
  return link;
}

TEST_F(Files, ThePrivateTempDirIsTheUsersAlone) {
  const std::string own = "vantorix-" + std::to_string(::geteuid());
  const auto private_folder = [](const fs::path& p) {
    fs::create_directory(p);
    fs::permissions(p, fs::perms::owner_all);
  };
  // linked_*: the folder behind a link named as the temporary folder, not the link, which
  // whoever owns it can point elsewhere once the folder was checked.
  enum class Is { temp_itself, own_name_in_temp, in_cache, linked_mine, own_name_in_linked };
  struct Case {
    const char* what;
    // Prepares the shared folder and answers the temporary folder to use.
    std::function<fs::path(const testing::SharedTempFolder&)> arrange;
    Is expected;
  };
  const Case cases[] = {
      {"a shared folder", [](const auto& s) { return s.path(); }, Is::own_name_in_temp},
      {"the user's folder of an earlier start",
       [&](const auto& s) { private_folder(s.path() / own); return s.path(); }, Is::own_name_in_temp},
      {"a temporary folder of the user's alone",
       [&](const auto& s) { private_folder(s.path() / "mine"); return s.path() / "mine"; }, Is::temp_itself},
      {"the user's name made first by another user",
       [&](const auto& s) {
         const auto run = s.as_another_user([&] { return ::mkdir((s.path() / own).c_str(), 0700) == 0 ? "" : "mkdir"; });
         return run.skipped.empty() && run.failure.empty() ? s.path() : fs::path();
       },
       Is::in_cache},
      {"a link in the user's name to a folder of theirs",
       [&](const auto& s) {
         private_folder(s.path() / "mine");
         fs::create_directory_symlink(s.path() / "mine", s.path() / own);
         return s.path();
       },
       Is::in_cache},
      {"the user's name, open to others",
       [&](const auto& s) {
         fs::create_directory(s.path() / own);
         fs::permissions(s.path() / own, fs::perms::all);
         return s.path();
       },
       Is::in_cache},
      {"a shared folder without the sticky bit",
       [](const auto& s) { fs::permissions(s.path(), fs::perms::all); return s.path(); }, Is::in_cache},
      {"a folder of the user's alone in one without the sticky bit",
       [&](const auto& s) {
         fs::permissions(s.path(), fs::perms::all);
         private_folder(s.path() / "mine");
         return s.path() / "mine";
       },
       Is::in_cache},
      {"a link to a temporary folder of the user's alone",
       [&](const auto& s) {
         private_folder(s.path() / "mine");
         return link_of_another_user(s.path() / "mine", s.path() / "link");
       },
       Is::linked_mine},
      {"a link to a shared folder",
       [&](const auto& s) {
         fs::create_directory(s.path() / "shared");
         fs::permissions(s.path() / "shared", fs::perms::all | fs::perms::sticky_bit);
         return link_of_another_user(s.path() / "shared", s.path() / "link");
       },
       Is::own_name_in_linked},
      {"a shared folder of another user's",
       [](const auto& s) {
         return ::geteuid() == 0 && ::chown(s.path().c_str(), 65534, 65534) == 0 ? s.path() : fs::path();
       },
       Is::in_cache},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const testing::SharedTempFolder shared;
    const testing::TempFolder cache("vantorix-cache");
    const fs::path temp = c.arrange(shared);
    if (temp.empty()) {
      std::cout << "[ SKIPPED  ] " << c.what << ": another user needs root here\n";
      continue;
    }
    const testing::ScopedEnv tmpdir("TMPDIR", temp.string());
    const testing::ScopedEnv cache_home("XDG_CACHE_HOME", cache.path().string());
    const auto got = private_temp_dir();
    ASSERT_TRUE(got) << got.error();
    const fs::path expected = c.expected == Is::temp_itself          ? temp
                              : c.expected == Is::own_name_in_temp   ? temp / own
                              : c.expected == Is::linked_mine        ? shared.path() / "mine"
                              : c.expected == Is::own_name_in_linked ? shared.path() / "shared" / own
                                                                     : cache.path() / "vantorix";
    EXPECT_EQ(got.value(), expected);
    struct stat st {};
    ASSERT_EQ(::lstat(got.value().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
}

// Outside a fit temporary folder: the cache folder the environment names, else the home's;
// where none is fit, nothing is, and the failure says why for each.
TEST_F(Files, ThePrivateTempDirOutsideAFitTemporaryFolder) {
  const testing::SharedTempFolder shared;
  fs::permissions(shared.path(), fs::perms::all);  // without the sticky bit
  const testing::TempFolder home("vantorix-home");
  const std::string open = shared.path().string() + ": other users may replace what is in it";
  struct Case {
    const char* what;
    std::optional<std::string> cache_home, home;
    std::string expected;  // the folder, or the failure
  };
  const Case cases[] = {
      {"a relative cache folder: the home's", "cache", home.path().string(),
       (home.path() / ".cache" / "vantorix").string()},
      {"a cache folder in the same folder", (shared.path() / "cache").string(), home.path().string(),
       open + "; " + (shared.path() / "cache").string() + ": other users may replace what is in it"},
      {"no cache folder and no home", std::nullopt, std::nullopt, open},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const testing::ScopedEnv tmpdir("TMPDIR", shared.path().string());
    const testing::ScopedEnv cache_home("XDG_CACHE_HOME", c.cache_home);
    const testing::ScopedEnv home_env("HOME", c.home);
    const auto got = private_temp_dir();
    EXPECT_EQ(got ? got.value().string() : got.error(), c.expected);
  }
}

}  // namespace
}  // namespace vantorix::platform
