// The tar.gz unpacker, fed a tar stream (header checksums set and compressed here) into a
// fresh folder per input.
// The folder sits three levels down in a sandbox with files, folders and links beside it
// at every level. After the unpack nothing outside the folder was created, removed or
// changed, no file inside shares its inode with one outside, and no symbolic link inside
// points outside the folder.
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "bootstrap/unpack.h"
#include "check.h"

namespace {

namespace fs = std::filesystem;

// What is kept of each path to see a change: type, mode, size, modification time, inode,
// and the content of a file or the target of a link.
struct Entry {
  mode_t mode = 0;
  off_t size = 0;
  timespec mtime{};
  ino_t inode = 0;
  std::string content;
  bool operator==(const Entry& o) const {
    return mode == o.mode && size == o.size && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
           inode == o.inode && content == o.content;
  }
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every path under `root` except those under `skip`, without following links.
std::map<std::string, Entry> snapshot(const fs::path& root, const fs::path& skip) {
  std::map<std::string, Entry> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path() == skip) {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    Entry e{st.st_mode, st.st_size, st.st_mtim, st.st_ino, {}};
    if (S_ISREG(st.st_mode)) e.content = read_file(it->path());
    if (S_ISLNK(st.st_mode)) e.content = fs::read_symlink(it->path()).string();
    out.emplace(it->path().string(), std::move(e));
  }
  return out;
}

bool inside(const fs::path& p, const fs::path& folder) {
  const auto rel = p.lexically_normal().lexically_relative(folder);
  return !rel.empty() && *rel.begin() != "..";
}

// Mutations of a header's names almost always break its checksum, and the archive reader
// stops at the first bad one. Walking the headers as a tar reader does (each one followed
// by its data blocks), every header gets the checksum of its bytes, so that the names and
// types behind it are what gets tested.
void fix_header_checksums(std::string& tar) {
  std::size_t at = 0;
  while (at + 512 <= tar.size()) {
    char* header = tar.data() + at;
    if (std::all_of(header, header + 512, [](char c) { return c == 0; })) break;
    std::memset(header + 148, ' ', 8);
    unsigned sum = 0;
    for (int i = 0; i < 512; ++i) sum += static_cast<unsigned char>(header[i]);
    std::snprintf(header + 148, 8, "%06o", sum);
    header[155] = ' ';
    std::uint64_t size = 0;
    for (int i = 124; i < 136 && header[i] >= '0' && header[i] <= '7'; ++i) size = size * 8 + (header[i] - '0');
    if (size > tar.size()) break;
    at += 512 + (size + 511) / 512 * 512;
  }
}

std::string gzip(std::string_view bytes) {
  z_stream z{};
  deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, bytes.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

void write_file(const fs::path& p, std::string_view content) {
  std::ofstream(p, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
}

// sandbox/{top.txt, archive.tar.gz, a/{mid.txt, b/{low.txt, beside/file.txt, up -> .., dest/}}}
// (dest is made here, so that making it does not count as a change of its parent).
// The sandbox goes with the process's normal exit (the fuzzer's end of a timed run, the
// replay's return from main); a run that crashes leaves it to the caller's temporary folder.
class Sandbox {
 public:
  Sandbox() : path_(fs::temp_directory_path() / ("vantorix-fuzz-unpack-" + std::to_string(::getpid()))) {}
  ~Sandbox() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

const fs::path& sandbox() {
  static const Sandbox root;
  return root.path();
}

void lay_out_sandbox() {
  const fs::path& root = sandbox();
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::create_directories(root / "a" / "b" / "beside");
  fs::create_directory(root / "a" / "b" / "dest");
  write_file(root / "top.txt", "top");
  write_file(root / "a" / "mid.txt", "mid");
  write_file(root / "a" / "b" / "low.txt", "low");
  write_file(root / "a" / "b" / "beside" / "file.txt", "beside");
  fs::create_directory_symlink("..", root / "a" / "b" / "up");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  lay_out_sandbox();
  const fs::path archive = sandbox() / "archive.tar.gz";
  std::string tar(vantorix::fuzz::as_text(data, size));
  fix_header_checksums(tar);
  write_file(archive, gzip(tar));
  const fs::path dest = sandbox() / "a" / "b" / "dest";
  const auto before = snapshot(sandbox(), dest);

  // Relative names that the unpacker might resolve against the working folder land in
  // the sandbox too.
  const fs::path previous = fs::current_path();
  fs::current_path(sandbox() / "a" / "b");
  (void)vantorix::dist::unpack_tar_gz(archive, dest);
  fs::current_path(previous);

  const auto after = snapshot(sandbox(), dest);
  for (const auto& [path, entry] : before) {
    const auto found = after.find(path);
    FUZZ_CHECK(found != after.end(), "removed outside the folder: " + path);
    FUZZ_CHECK(found->second == entry, "changed outside the folder: " + path);
  }
  for (const auto& [path, entry] : after) FUZZ_CHECK(before.count(path), "created outside the folder: " + path);

  if (!fs::exists(dest)) return 0;
  std::set<ino_t> outside_inodes;
  for (const auto& [path, entry] : before) outside_inodes.insert(entry.inode);
  const fs::path real_dest = fs::canonical(dest);
  for (const auto& e : fs::recursive_directory_iterator(dest)) {
    struct stat st {};
    FUZZ_CHECK(::lstat(e.path().c_str(), &st) == 0, e.path().string());
    FUZZ_CHECK(!outside_inodes.count(st.st_ino), "a second name inside for a file outside: " + e.path().string());
    if (!S_ISLNK(st.st_mode)) continue;
    const fs::path target = fs::read_symlink(e.path());
    const fs::path joined = target.is_absolute() ? target : e.path().parent_path() / target;
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(joined, ec);
    if (ec) resolved = joined.lexically_normal();  // a loop of links points nowhere
    FUZZ_CHECK(inside(resolved, real_dest) || resolved == real_dest,
               "link " + e.path().string() + " -> " + target.string() + " points outside");
  }
  return 0;
}
