#include "bootstrap/unpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vantorix::dist {

namespace {

struct ReadArchive {
  archive* a = archive_read_new();
  ~ReadArchive() { archive_read_free(a); }
};

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string archive_error(archive* a) {
  const char* e = archive_error_string(a);
  return e ? e : "unknown archive error";
}

std::string errno_text(int err) { return std::generic_category().message(err); }

// The entry name's components with a leading root or drive removed and "." dropped;
// nullopt when a ".." component occurs (the entry is skipped).
std::optional<std::vector<std::string>> inside_components(std::string_view name) {
  if (name.size() >= 2 && ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')) && name[1] == ':')
    name.remove_prefix(2);
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  return parts;
}

// A symbolic link's target stays inside the destination when it is relative, its ".."
// components all come first and climb no higher than the link's own folder allows. The
// link's folders are real folders (nothing is extracted through a link), and every other
// link obeys the same rule, so following any chain of links stays inside.
bool symlink_target_inside(std::string_view target, std::size_t link_depth) {
  if (target.empty() || target.front() == '/') return false;
  if (target.size() >= 2 && target[1] == ':') return false;
  std::size_t climbs = 0;
  bool descended = false;
  std::size_t start = 0;
  while (start <= target.size()) {
    std::size_t end = target.find('/', start);
    if (end == std::string_view::npos) end = target.size();
    const std::string_view part = target.substr(start, end - start);
    if (part == "..") {
      if (descended) return false;
      ++climbs;
    } else if (!part.empty() && part != ".") {
      descended = true;
    }
    start = end + 1;
  }
  return climbs <= link_depth;
}

std::string join(const std::vector<std::string>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

// Writes the entries below one folder, opened once; every name is relative to it. The
// folder's content is tracked: what this run made a folder or a file. An entry is written
// only when every folder on its way is a real folder (made by this run or found as one; a
// link or file on the way gives way to a new folder), so nothing is ever written through a
// link, whatever the folder held before; the entry's own name never follows a link either
// (exclusive creation, replacing what is there).
class Extractor {
 public:
  explicit Extractor(int root) : root_(root) {}

  // A failure sets the error text; an entry left out leaves it empty.
  enum class Outcome { written, left_out, failed };

  Outcome directory(const std::string& path, mode_t mode, std::string& error) {
    if (!parents_are_folders(path, error)) return Outcome::failed;
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (::mkdirat(root_, path.c_str(), (mode & 0777) | 0700) == 0) break;
      if (errno != EEXIST || attempt == 1) return fail(path, error);
      struct stat st {};
      if (::fstatat(root_, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(path, error);
      if (S_ISDIR(st.st_mode)) break;
      if (!remove(path, error)) return Outcome::failed;
    }
    folders_.insert(path);
    // Created open to its owner, so that its entries can be written; the archive's group and
    // other bits come back at the end. The last entry of a folder decides.
    folder_modes_[path] = mode;
    return Outcome::written;
  }

  // Gives every folder the archive listed its group and other bits, as far as the umask
  // allows (that of its creation, which took the umask's bits away), the deepest first. The
  // owner keeps reading, writing and searching: the unpacked tree is moved into place and
  // later replaced and removed by the user who unpacked it, and moving a folder to another
  // parent or removing its entries needs those bits whoever runs the launcher.
  void restore_folder_modes() {
    struct Folder {
      std::ptrdiff_t depth;
      const std::string* path;
      mode_t mode;
    };
    std::vector<Folder> order;
    order.reserve(folder_modes_.size());
    for (const auto& [path, mode] : folder_modes_) order.push_back({std::count(path.begin(), path.end(), '/'), &path, mode});
    std::sort(order.begin(), order.end(), [](const Folder& a, const Folder& b) { return a.depth > b.depth; });
    for (const Folder& f : order) {
      const Fd folder(::openat(root_, f.path->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      struct stat st {};
      if (folder.fd < 0 || ::fstat(folder.fd, &st) != 0) continue;
      const mode_t wanted = st.st_mode & (f.mode | S_IRWXU) & 0777;
      if ((st.st_mode & 07777) != wanted) ::fchmod(folder.fd, wanted);
    }
  }

  // Opens a new regular file for writing; -1 when left out or failed (then `error` is set).
  int create_file(const std::string& path, mode_t mode, std::string& error) {
    if (!parents_are_folders(path, error)) return -1;
    for (int attempt = 0; attempt < 2; ++attempt) {
      const int fd = ::openat(root_, path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0777);
      if (fd >= 0) {
        files_.insert(path);
        return fd;
      }
      if (errno != EEXIST || attempt == 1) {
        fail(path, error);
        return -1;
      }
      if (!remove(path, error)) return -1;
    }
    return -1;
  }

  Outcome symlink(const std::string& path, const char* target, std::string& error) {
    if (!parents_are_folders(path, error)) return Outcome::failed;
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (::symlinkat(target, root_, path.c_str()) == 0) break;
      if (errno != EEXIST || attempt == 1) return fail(path, error);
      if (!remove(path, error)) return Outcome::failed;
    }
    return Outcome::written;
  }

  // A second name for a regular file this run wrote; anything else is left out.
  Outcome hard_link(const std::string& path, const std::string& target, std::string& error) {
    if (path == target || !files_.contains(target)) return Outcome::left_out;
    if (!parents_are_folders(path, error)) return Outcome::failed;
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (::linkat(root_, target.c_str(), root_, path.c_str(), 0) == 0) break;
      if (errno != EEXIST || attempt == 1) return fail(path, error);
      if (!remove(path, error)) return Outcome::failed;
    }
    files_.insert(path);
    return Outcome::written;
  }

 private:
  Outcome fail(const std::string& path, std::string& error) {
    error = path + ": " + errno_text(errno);
    return Outcome::failed;
  }

  // Every folder on the way to `path` is a real folder: made here, or found as one. A
  // symbolic link or a file on the way is replaced by a folder (a link is never followed, and
  // no entry is left out for it); false with the error text when that fails.
  bool parents_are_folders(const std::string& path, std::string& error) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return true;
    const std::string parent = path.substr(0, slash);
    if (folders_.contains(parent)) return true;
    std::size_t at = 0;
    while (at != std::string::npos) {
      at = path.find('/', at + 1);
      if (at == std::string::npos) break;
      const std::string prefix = path.substr(0, at);
      if (folders_.contains(prefix)) continue;
      if (::mkdirat(root_, prefix.c_str(), 0755) != 0) {
        if (errno != EEXIST) {
          fail(prefix, error);
          return false;
        }
        struct stat st {};
        if (::fstatat(root_, prefix.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          fail(prefix, error);
          return false;
        }
        if (!S_ISDIR(st.st_mode) && (!remove(prefix, error) || ::mkdirat(root_, prefix.c_str(), 0755) != 0)) {
          if (error.empty()) fail(prefix, error);
          return false;
        }
      }
      folders_.insert(prefix);
    }
    return true;
  }

  // Removes what is at `path` (a file, a link or an empty folder) so that an entry can take
  // its name.
  bool remove(const std::string& path, std::string& error) {
    if (::unlinkat(root_, path.c_str(), 0) != 0 &&
        !((errno == EISDIR || errno == EPERM) && ::unlinkat(root_, path.c_str(), AT_REMOVEDIR) == 0)) {
      fail(path, error);
      return false;
    }
    folders_.erase(path);
    files_.erase(path);
    folder_modes_.erase(path);
    return true;
  }

  int root_;
  std::unordered_set<std::string> folders_, files_;
  std::unordered_map<std::string, mode_t> folder_modes_;
};

}  // namespace

namespace {

std::optional<std::array<timespec, 2>> entry_times(archive_entry* entry) {
  if (!archive_entry_mtime_is_set(entry)) return std::nullopt;
  const timespec mtime{archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)};
  const timespec atime =
      archive_entry_atime_is_set(entry) ? timespec{archive_entry_atime(entry), archive_entry_atime_nsec(entry)} : mtime;
  return std::array<timespec, 2>{atime, mtime};
}

}  // namespace

Result<Unit> unpack_tar_gz(const std::filesystem::path& archive_path, const std::filesystem::path& destination) {
  using R = Result<Unit>;
  using Outcome = Extractor::Outcome;
  const std::string name = archive_path.string();
  auto fail = [&](const std::string& e) { return R::err("unpack " + name + ": " + e); };

  ReadArchive in;
  if (!in.a) return R::err("open " + name + ": out of memory");
  archive_read_support_filter_gzip(in.a);
  archive_read_support_format_tar(in.a);
  // Opening the file is its own step; what the archive reader finds wrong in it is not.
  const Fd probe(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (probe.fd < 0) return R::err("open " + name + ": " + errno_text(errno));
  if (archive_read_open_fd(in.a, probe.fd, 1 << 16) != ARCHIVE_OK) return fail(archive_error(in.a));

  std::error_code ec;
  std::filesystem::create_directories(destination, ec);
  if (ec) return fail(ec.message());
  const Fd root(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.fd < 0) return fail(destination.string() + ": " + errno_text(errno));
  Extractor out(root.fd);
  // Folder times are set last: the entries written into a folder would change them again.
  std::vector<std::pair<std::string, std::array<timespec, 2>>> folder_times;

  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(in.a, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return fail(archive_error(in.a));

    const char* raw_name = archive_entry_pathname(entry);
    if (!raw_name) continue;
    const auto parts = inside_components(raw_name);
    if (!parts || parts->empty()) continue;
    const std::string path = join(*parts, parts->size());
    const mode_t type = archive_entry_filetype(entry);
    // No set-id bits; modes follow the umask, which creation applies.
    const mode_t mode = archive_entry_perm(entry) & 0777;
    std::string error;

    if (const char* hard = archive_entry_hardlink(entry)) {
      const std::string_view target(hard);
      if (target.starts_with('/')) continue;
      const auto target_parts = inside_components(target);
      if (!target_parts || target_parts->empty()) continue;
      if (out.hard_link(path, join(*target_parts, target_parts->size()), error) == Outcome::failed) return fail(error);
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target || !symlink_target_inside(target, parts->size() - 1)) continue;
      if (out.symlink(path, target, error) == Outcome::failed) return fail(error);
    } else if (type == AE_IFDIR) {
      const Outcome made = out.directory(path, mode, error);
      if (made == Outcome::failed) return fail(error);
      if (const auto times = entry_times(entry); made == Outcome::written && times) folder_times.emplace_back(path, *times);
    } else if (type == AE_IFREG) {
      const Fd file(out.create_file(path, mode, error));
      if (file.fd < 0) {
        if (!error.empty()) return fail(error);
        continue;
      }
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0, end = 0;
      for (;;) {
        const int rr = archive_read_data_block(in.a, &block, &size, &offset);
        if (rr == ARCHIVE_EOF) break;
        if (rr < ARCHIVE_WARN) return fail(archive_error(in.a));
        const char* bytes = static_cast<const char*>(block);
        while (size > 0) {
          const ssize_t written = ::pwrite(file.fd, bytes, size, offset);
          if (written < 0) {
            if (errno == EINTR) continue;
            return fail(path + ": " + errno_text(errno));
          }
          bytes += written;
          offset += written;
          size -= static_cast<size_t>(written);
        }
        end = std::max(end, offset);
      }
      // A sparse file that ends in a hole.
      if (archive_entry_size_is_set(entry) && end < archive_entry_size(entry) &&
          ::ftruncate(file.fd, archive_entry_size(entry)) != 0)
        return fail(path + ": " + errno_text(errno));
      if (const auto times = entry_times(entry)) ::futimens(file.fd, times->data());
    }
    // Devices, FIFOs and sockets are left out.
  }
  for (auto it = folder_times.rbegin(); it != folder_times.rend(); ++it)
    ::utimensat(root.fd, it->first.c_str(), it->second.data(), AT_SYMLINK_NOFOLLOW);
  out.restore_folder_modes();
  return R::ok({});
}

Result<Unit> remove_links_leaving(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  const auto fail = [&](const std::error_code& ec) { return Result<Unit>::err("unpack " + folder.string() + ": " + ec.message()); };
  std::error_code ec;
  std::vector<fs::path> leaving;
  fs::recursive_directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code link_ec;
    if (!it->is_symlink(link_ec)) {
      if (link_ec) return fail(link_ec);
      continue;
    }
    const fs::path target = fs::read_symlink(it->path(), link_ec);
    if (link_ec || !symlink_target_inside(target.string(), static_cast<std::size_t>(it.depth()))) leaving.push_back(it->path());
  }
  // A walk that stopped short may have missed a leaving link.
  if (ec) return fail(ec);
  for (const auto& link : leaving)
    if (!fs::remove(link, ec) && ec) return fail(ec);
  return Result<Unit>::ok({});
}

}  // namespace vantorix::dist
