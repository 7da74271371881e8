#pragma once
// File system work that differs between operating systems: removing a tree whatever its
// folders' modes, a file held under a lock that other processes see, and a folder for
// temporary files that is this user's alone.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace vantorix::platform {

// A folder for this user's temporary files that no other user can write, nor put another
// folder in the place of: what lies there under a fixed name (a byte-code cache the bridge's
// interpreter runs, the downloaded installer) is this user's own. It is
// - the temporary folder itself where it is the user's own: always on Windows; on POSIX when
//   the user owns it, no one else may write it, and every folder above it belongs to the
//   user or the administrator and keeps its entries to their owners where others may write;
// - else, in a temporary folder shared under those same terms (/tmp, whose sticky bit keeps
//   each user's entries to them), "vantorix-<user id>", made with mode 0700, and used only
//   when the folder found there, opened without following a link, belongs to the user and
//   no one else may write it;
// - else (another user made that name first, or the temporary folder lets others replace
//   what is in it) "vantorix" in the user's cache folder ($XDG_CACHE_HOME, else
//   $HOME/.cache), made and checked the same way: it lasts, like the cache in /tmp, so that
//   each start does not leave a folder of its own behind.
// The answer names each folder by its own path, never through a link (a temporary folder
// given as a link another user may point elsewhere once it was checked).
// Fails with what stood in the way of each when none of them is fit.
Result<std::filesystem::path> private_temp_dir();
// A new folder of this user's alone for one piece of work, for when private_temp_dir has no
// place: "vantorix-<user id>-" and six random characters (mkdtemp), mode 0700, in the
// temporary folder where no other user can replace what is in it (as private_temp_dir
// asks); the caller removes it when the work is done. On Windows a new folder in the
// temporary folder.
Result<std::filesystem::path> new_private_temp_dir();

// Removes `path` with everything below it, never following a link. A folder that denies its
// owner reading, writing or searching gets those bits first, where the mode may be changed,
// so that a tree with read-only folders goes too. True when nothing is left at `path`.
bool remove_tree(const std::filesystem::path& path);

// Locks the open file `file` as a LockedFile is locked, until it is closed; false when
// another holds it or the system refuses.
bool lock_open_file(std::FILE* file);

// A regular file held open under an exclusive lock that other processes see (on POSIX an
// advisory whole-file lock); two objects of one process holding one file exclude each other
// too. The lock ends with the object, or with the process.
class LockedFile {
 public:
  enum class Open { existing, create };
  enum class Wait { no, yes };
  // The failure of a take without waiting while another holds the file.
  static constexpr std::string_view kHeldElsewhere = "locked";

  LockedFile() = default;
  ~LockedFile();
  LockedFile(LockedFile&& other) noexcept;
  LockedFile& operator=(LockedFile&& other) noexcept;
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;

  using Clock = std::chrono::steady_clock;
  // How often a wait looks whether the holder has let go.
  static constexpr std::chrono::milliseconds kWaitStep{50};

  // Opens the file at `path` without following a link (creating it empty when missing and
  // asked to) and locks it, waiting while another holds it when asked to, until `until` at
  // the latest. Once locked, the path still names the file held: one removed or replaced
  // meanwhile is opened again. Fails with the system's text, or `kHeldElsewhere` when another
  // holds it and there is no wait or the wait reached `until`.
  static Result<LockedFile> take(const std::filesystem::path& path, Open open, Wait wait,
                                 Clock::time_point until = Clock::time_point::max());

  bool held() const;
  // Whether taking it had to wait for another holder.
  bool waited() const { return waited_; }
  // Empties the file and answers a new stream that writes it from its start (the caller
  // closes the stream; the lock stays), or null with errno set.
  std::FILE* rewrite();
  // Removes the file from its folder while its path still names the file held, before the
  // lock ends: whoever waits for it then makes a new one. True when it went.
  bool remove();

 private:
  std::filesystem::path path_;
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
  bool waited_ = false;
};

}  // namespace vantorix::platform
