// Removing trees and locked files on Windows, on the wide system calls.
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/files.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace vantorix::platform {

// The temporary folder lies in the user's profile, where others do not write.
Result<std::filesystem::path> private_temp_dir() { return Result<std::filesystem::path>::ok(temp_dir()); }

// Tries up to 16 names built from the process id and the tick count plus the attempt, such as
// "vantorix-1234-5000" and then "vantorix-1234-5001". Only a name that already exists moves on to
// the next one; any other failure stops at once.
Result<std::filesystem::path> new_private_temp_dir() {
  for (int attempt = 0; attempt < 16; ++attempt) {
    const auto path = temp_dir() / ("vantorix-" + std::to_string(::GetCurrentProcessId()) + "-" +
                                    std::to_string(::GetTickCount64() + attempt));
    if (::CreateDirectoryW(path.c_str(), nullptr)) return Result<std::filesystem::path>::ok(path);
    if (::GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  // After 16 taken names, the last error is still ERROR_ALREADY_EXISTS, and its text is reported.
  return Result<std::filesystem::path>::err(std::system_category().message(static_cast<int>(::GetLastError())));
}

bool remove_tree(const std::filesystem::path& path) {
  // Folders carry no bits that keep their entries from being removed here.
  std::error_code ec;
  // Errors come back as false instead of an exception.
  std::filesystem::remove_all(path, ec);
  return !ec;
}

bool lock_open_file(std::FILE* file) {
  if (!file) return false;
  // Maps the C runtime descriptor to its system handle, so the lock covers the file that the
  // stream writes.
  const auto h = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(file)));
  if (h == INVALID_HANDLE_VALUE) return false;
  OVERLAPPED whole{};
  // Offset 0 with a length of MAXDWORD:MAXDWORD locks the whole file. The call fails at once
  // instead of blocking when another handle holds a lock.
  return ::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole) != 0;
}

LockedFile::~LockedFile() {
  if (handle_) ::CloseHandle(handle_);
}

LockedFile::LockedFile(LockedFile&& other) noexcept
    : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, nullptr)), waited_(other.waited_) {}

// The self-check keeps the handle from being closed and then kept. The moved-from object is left
// with no handle, so its destructor closes nothing.
LockedFile& LockedFile::operator=(LockedFile&& other) noexcept {
  if (this != &other) {
    if (handle_) ::CloseHandle(handle_);
    path_ = std::move(other.path_);
    handle_ = std::exchange(other.handle_, nullptr);
    waited_ = other.waited_;
  }
  return *this;
}

bool LockedFile::held() const { return handle_ != nullptr; }

namespace {

// True only when the query succeeds and the file is already marked for deletion.
bool delete_pending(HANDLE h) {
  FILE_STANDARD_INFO info{};
  return ::GetFileInformationByHandleEx(h, FileStandardInfo, &info, sizeof info) && info.DeletePending;
}

}  // namespace

// Every sharing mode, delete included, is granted, so others can still remove or replace the file.
// A file found marked for deletion is about to vanish, so it is closed and the path is opened
// again, up to 64 rounds.
Result<LockedFile> LockedFile::take(const std::filesystem::path& path, Open open, Wait wait, Clock::time_point until) {
  using R = Result<LockedFile>;
  bool waited = false;
  for (int round = 0; round < 64; ++round) {
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             open == Open::create ? OPEN_ALWAYS : OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return R::err(system_error_text(static_cast<int>(::GetLastError())));
    DWORD error;
    for (;;) {
      OVERLAPPED whole{};
      const bool locked =
          ::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole) != 0;
      error = locked ? 0 : ::GetLastError();
      // Only a lock held elsewhere is waited on, and only with Wait::yes and before `until`.
      if (error != ERROR_LOCK_VIOLATION || wait == Wait::no) break;
      const auto now = Clock::now();
      if (now >= until) break;
      waited = true;
      // Sleeps kWaitStep, or less when less time remains before `until`.
      std::this_thread::sleep_for(std::min<Clock::duration>(kWaitStep, until - now));
    }
    if (error != 0) {
      ::CloseHandle(h);
      return R::err(error == ERROR_LOCK_VIOLATION ? std::string(kHeldElsewhere) : system_error_text(static_cast<int>(error)));
    }
    if (!delete_pending(h)) {
      LockedFile file;
      file.path_ = path;
      file.handle_ = h;
      file.waited_ = waited;
      return R::ok(std::move(file));
    }
    ::CloseHandle(h);
  }
  return R::err("replaced while waiting");
}

// Empties the file through the held handle, then wraps a duplicate of that handle in a stream.
// Closing the stream then leaves the locking handle open.
std::FILE* LockedFile::rewrite() {
  if (!handle_) {
    errno = EBADF;
    return nullptr;
  }
  LARGE_INTEGER start{};
  if (!::SetFilePointerEx(handle_, start, nullptr, FILE_BEGIN) || !::SetEndOfFile(handle_)) return nullptr;
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), handle_, ::GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS))
    return nullptr;
  // On success the descriptor owns `copy`, and _close on a failed _fdopen closes both.
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(copy), _O_WRONLY | _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(copy);
    return nullptr;
  }
  std::FILE* stream = ::_fdopen(fd, "wb");
  if (!stream) ::_close(fd);
  return stream;
}

bool LockedFile::remove() {
  if (!handle_) return false;
  // The file is removed once every handle to it is closed. Until then, take sees it as pending
  // deletion and opens the path again.
  FILE_DISPOSITION_INFO dispose{TRUE};
  return ::SetFileInformationByHandle(handle_, FileDispositionInfo, &dispose, sizeof dispose) != 0;
}

}  // namespace vantorix::platform
