// Removing trees, locked files and this user's temporary folder on POSIX, on descriptors so
// that no link is followed.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace vantorix::platform {

namespace {

struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Sets the mode of the entry `name` of `parent` without following a link. The C library
// does that through /proc, which a sandbox may lack; the kernel's own call needs nothing.
bool change_mode_here(int parent, const char* name, mode_t mode) {
#if defined(__linux__)
#ifdef SYS_fchmodat2
  constexpr long kChangeModeAt = SYS_fchmodat2;
#else
  constexpr long kChangeModeAt = 452;  // older headers; the number is the same on the architectures built for
#endif
  // Kernels before 6.6 answer ENOSYS, and some filters EPERM: then the C library's way.
  if (::syscall(kChangeModeAt, parent, name, mode, AT_SYMLINK_NOFOLLOW) == 0) return true;
#endif
  return ::fchmodat(parent, name, mode, AT_SYMLINK_NOFOLLOW) == 0;
}

// Opens the folder `name` of `parent` for listing; a folder closed to its owner is opened
// up to the owner first (the removal goes through it anyway).
int open_folder(int parent, const char* name) {
  constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(parent, name, flags);
  if (fd < 0 && errno == EACCES) {
    struct stat st {};
    if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
        change_mode_here(parent, name, (st.st_mode & 07777) | S_IRWXU))
      fd = ::openat(parent, name, flags);
  }
  return fd;
}

// The entries of the open folder `folder`, which is opened up to its owner for removing
// them (that needs writing and searching it); none when it cannot be listed.
std::optional<std::vector<std::string>> entries_to_remove(int folder) {
  struct stat st {};
  if (::fstat(folder, &st) != 0) return std::nullopt;
  if ((st.st_mode & (S_IWUSR | S_IXUSR)) != (S_IWUSR | S_IXUSR)) ::fchmod(folder, (st.st_mode & 07777) | S_IRWXU);
  const int listing = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (listing < 0) return std::nullopt;
  DIR* dir = ::fdopendir(listing);
  if (!dir) {
    ::close(listing);
    return std::nullopt;
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

// Removes the entry `name` of the open folder `parent`, a folder with everything below it.
// Only the folder being emptied is held open, whatever the depth: the way back up goes
// through "..", checked to be the folder come down from, so a tree deeper than the
// descriptors a process may hold goes too.
bool remove_entry(int parent, const std::string& name) {
  if (::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT) return true;
  if (errno != EISDIR && errno != EPERM) return false;
  struct stat st {};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return false;

  struct Level {
    std::string name;  // in the folder above
    dev_t dev;
    ino_t ino;
    std::vector<std::string> entries;
    std::size_t next = 0;
    bool ok = true;
  };
  std::vector<Level> levels;
  Fd current(-1);
  // Descends into the folder `child` of the current one (or of `parent` at the top).
  const auto descend = [&](const std::string& child) {
    Fd opened(open_folder(current.fd >= 0 ? current.fd : parent, child.c_str()));
    struct stat folder {};
    if (opened.fd < 0 || ::fstat(opened.fd, &folder) != 0) return false;
    auto entries = entries_to_remove(opened.fd);
    if (!entries) return false;
    levels.push_back({child, folder.st_dev, folder.st_ino, std::move(*entries)});
    std::swap(current.fd, opened.fd);
    return true;
  };
  if (!descend(name)) return false;
  for (;;) {
    Level& level = levels.back();
    if (level.next < level.entries.size()) {
      const std::string entry = level.entries[level.next++];
      if (::unlinkat(current.fd, entry.c_str(), 0) == 0 || errno == ENOENT) continue;
      if ((errno != EISDIR && errno != EPERM) ||
          ::fstatat(current.fd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) || !descend(entry))
        level.ok = false;
      continue;
    }
    const Level done = std::move(level);
    levels.pop_back();
    if (levels.empty()) {
      ::close(std::exchange(current.fd, -1));
      return (::unlinkat(parent, done.name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) && done.ok;
    }
    Fd up(::openat(current.fd, "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat above {};
    // Moved away meanwhile: what is above is no longer the tree's.
    if (up.fd < 0 || ::fstat(up.fd, &above) != 0 || above.st_dev != levels.back().dev ||
        above.st_ino != levels.back().ino)
      return false;
    std::swap(current.fd, up.fd);
    Level& parent_level = levels.back();
    if (::unlinkat(current.fd, done.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) parent_level.ok = false;
    parent_level.ok = parent_level.ok && done.ok;
  }
}

}  // namespace

bool remove_tree(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : ".";
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") return false;
  const Fd folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.fd < 0) return errno == ENOENT;
  return remove_entry(folder.fd, name);
}

bool lock_open_file(std::FILE* file) {
  if (!file) return false;
  int locked;
  while ((locked = ::flock(::fileno(file), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  return locked == 0;
}

// ---------------------------------------------------------------------------------------
// LockedFile

LockedFile::~LockedFile() {
  if (fd_ >= 0) ::close(fd_);
}

LockedFile::LockedFile(LockedFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)), waited_(other.waited_) {}

LockedFile& LockedFile::operator=(LockedFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
    waited_ = other.waited_;
  }
  return *this;
}

bool LockedFile::held() const { return fd_ >= 0; }

namespace {

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether `path` names the file open as `fd`.
bool names_file(const std::filesystem::path& path, int fd) {
  struct stat held {}, named {};
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && same_file(held, named);
}

}  // namespace

Result<LockedFile> LockedFile::take(const std::filesystem::path& path, Open open, Wait wait, Clock::time_point until) {
  using R = Result<LockedFile>;
  const int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | (open == Open::create ? O_CREAT : 0);
  bool waited = false;
  // Each round that finds the file replaced while it waited opens the new one.
  for (int round = 0; round < 64; ++round) {
    Fd fd(::openat(AT_FDCWD, path.c_str(), flags, 0666));
    if (fd.fd < 0) return R::err(system_error_text(errno));
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0) return R::err(system_error_text(errno));
    if (!S_ISREG(st.st_mode)) return R::err("not a regular file");
    int error;
    for (;;) {
      error = ::flock(fd.fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
      if (error == EINTR) continue;
      if (error != EWOULDBLOCK || wait == Wait::no) break;
      const auto now = Clock::now();
      if (now >= until) break;
      waited = true;
      std::this_thread::sleep_for(std::min<Clock::duration>(kWaitStep, until - now));
    }
    if (error != 0) return R::err(error == EWOULDBLOCK ? std::string(kHeldElsewhere) : system_error_text(error));
    if (names_file(path, fd.fd)) {
      LockedFile file;
      file.path_ = path;
      file.fd_ = std::exchange(fd.fd, -1);
      file.waited_ = waited;
      return R::ok(std::move(file));
    }
    if (open == Open::existing && ::access(path.c_str(), F_OK) != 0) return R::err(system_error_text(ENOENT));
  }
  return R::err("replaced while waiting");
}

std::FILE* LockedFile::rewrite() {
  if (fd_ < 0) {
    errno = EBADF;
    return nullptr;
  }
  if (::ftruncate(fd_, 0) != 0) return nullptr;
  const int stream_fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (stream_fd < 0) return nullptr;
  // The copy shares the file position with the held descriptor.
  if (::lseek(stream_fd, 0, SEEK_SET) != 0) {
    ::close(stream_fd);
    return nullptr;
  }
  std::FILE* stream = ::fdopen(stream_fd, "wb");
  if (!stream) ::close(stream_fd);
  return stream;
}

bool LockedFile::remove() {
  return fd_ >= 0 && names_file(path_, fd_) && ::unlink(path_.c_str()) == 0;
}

// ---------------------------------------------------------------------------------------
// The private temporary folder

namespace {

// Folders are only looked at here: opened for a path, not for reading, so that a folder
// others may search but not list (mode 0711) can be checked too.
#ifdef O_PATH
constexpr int kLookAt = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int kLookAt = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

// Whether `st` is a folder of this user's that no one else may write.
bool this_users_alone(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Whether no user but this one and the administrator can put something else in the place of
// an entry of the open folder `fd`, or of the folder itself: it and every folder above it
// belong to one of them, and each that others may write keeps its entries to their owners
// (the sticky bit). Walked up through "..", so each step is the folder above the one checked.
bool others_cannot_replace(int fd) {
  const uid_t self = ::geteuid();
  Fd current(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  for (int depth = 0; current.fd >= 0 && depth < 4096; ++depth) {
    struct stat here {}, above {};
    if (::fstat(current.fd, &here) != 0 || (here.st_uid != 0 && here.st_uid != self)) return false;
    if ((here.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (here.st_mode & S_ISVTX) == 0) return false;
    Fd up(::openat(current.fd, "..", kLookAt));
    if (up.fd < 0 || ::fstat(up.fd, &above) != 0) return false;
    if (same_file(here, above)) return true;  // the root
    std::swap(current.fd, up.fd);
  }
  return false;
}

// How private_folder_in finds its folder in the parent: `name` itself (made when missing),
// `parent` itself when it is this user's alone and else `name`, or a new folder named `name`
// followed by "-" and six random characters (mkdtemp).
enum class Place { named, parent_or_named, fresh };

// The folder `name` in `parent` (as `place` says) when it is fit to be this user's private
// temporary folder, made with mode 0700 when missing. Fails with the path and what stands
// in the way.
Result<std::filesystem::path> private_folder_in(const std::filesystem::path& parent, const std::string& name,
                                                Place place) {
  using R = Result<std::filesystem::path>;
  const auto refused = [](const std::filesystem::path& path, int error, std::string_view why = {}) {
    return R::err(path.string() + ": " + (why.empty() ? system_error_text(error) : std::string(why)));
  };
  const Fd folder(::open(parent.c_str(), kLookAt));
  struct stat st {};
  if (folder.fd < 0 || ::fstat(folder.fd, &st) != 0) return refused(parent, errno);
  if (!others_cannot_replace(folder.fd)) return refused(parent, 0, "other users may replace what is in it");
  // The folder is named from here on by the path of the folder checked, not through a link
  // that whoever owns it may point elsewhere later: no name on that path can be replaced.
  const std::unique_ptr<char, decltype(&std::free)> real(::realpath(parent.c_str(), nullptr), &std::free);
  struct stat named {};
  if (!real || ::stat(real.get(), &named) != 0 || !same_file(st, named))
    return refused(parent, real ? 0 : errno, real ? "replaced while it was checked" : "");
  const std::filesystem::path checked = real.get();
  if (place == Place::parent_or_named && this_users_alone(st)) return R::ok(checked);
  std::filesystem::path path = checked / name;
  if (place == Place::fresh) {
    // No one else can replace a name on the checked path, so the new folder is the one made.
    std::string made = path.string() + "-XXXXXX";
    if (!::mkdtemp(made.data())) return refused(made, errno);
    path = made;
  } else if (::mkdirat(folder.fd, name.c_str(), 0700) != 0 && errno != EEXIST) {
    return refused(path, errno);
  }
  const std::string entry = path.filename().string();
  const Fd made(::openat(folder.fd, entry.c_str(), kLookAt | O_NOFOLLOW));
  if (made.fd < 0 || ::fstat(made.fd, &st) != 0)
    return refused(path, errno, errno == ENOTDIR || errno == ELOOP ? "not a folder" : "");
  if (!this_users_alone(st)) return refused(path, 0, "another user's, or others may write it");
  return R::ok(path);
}

// The name of this user's folder in a shared temporary folder.
std::string own_temp_name() { return "vantorix-" + std::to_string(::geteuid()); }

// The user's cache folder, made when missing; none without a place for it.
std::optional<std::filesystem::path> user_cache_dir() {
  std::filesystem::path cache;
  if (auto xdg = environment_variable("XDG_CACHE_HOME"); xdg && std::filesystem::path(*xdg).is_absolute())
    cache = *xdg;
  else if (auto home = environment_variable("HOME"); home && std::filesystem::path(*home).is_absolute())
    cache = std::filesystem::path(*home) / ".cache";
  else
    return std::nullopt;
  std::error_code ec;
  std::filesystem::create_directories(cache, ec);  // a failure shows when it is opened
  return cache;
}

}  // namespace

Result<std::filesystem::path> private_temp_dir() {
  auto temp = private_folder_in(temp_dir(), own_temp_name(), Place::parent_or_named);
  if (temp) return temp;
  const auto cache = user_cache_dir();
  if (!cache) return temp;
  auto in_cache = private_folder_in(*cache, "vantorix", Place::named);
  if (in_cache) return in_cache;
  return Result<std::filesystem::path>::err(temp.error() + "; " + in_cache.error());
}

Result<std::filesystem::path> new_private_temp_dir() {
  return private_folder_in(temp_dir(), own_temp_name(), Place::fresh);
}

}  // namespace vantorix::platform
