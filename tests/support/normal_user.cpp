/*
 * Runs a test body as an unprivileged user in a forked child and carries its answer back through a
 * pipe. As root, the parent first opens the test's own folders above home to searching by others,
 * then hands home and everything in it to user 65534. The child runs the optional as_root step,
 * drops supplementary groups, group and user, checks it can write home, and runs the body. It
 * writes either the body's text or a "skip:"-prefixed reason, which the parent sorts into failure
 * or skipped.
 */
#include "support/normal_user.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

namespace vantorix::testing {

namespace fs = std::filesystem;

namespace {

// Whether user 65534 can search `folder` and every folder above it (as one of the others).
bool searchable_by_others(const fs::path& folder) {
  std::error_code ec;
  // The real path is checked, so a symlink on the way is judged by where it leads.
  const fs::path real = fs::canonical(folder, ec);
  if (ec) return false;
  for (fs::path up = real;; up = up.parent_path()) {
    struct stat st {};
    if (::stat(up.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !(st.st_mode & S_IXOTH)) return false;
    // Walks from the folder itself up to the root; each level must be a folder with the others'
    // search bit.
    if (up == up.root_path()) return true;
  }
}

}  // namespace

fs::path place_a_normal_user_reaches() {
  const fs::path candidates[] = {fs::temp_directory_path(), "/tmp", "/dev/shm"};
  for (const fs::path& place : candidates)
    if (searchable_by_others(place) && ::access(place.c_str(), W_OK | X_OK) == 0) return place;
  // When no candidate qualifies, the temporary folder is answered anyway.
  return candidates[0];
}

NormalUserRun run_as_normal_user(const fs::path& home, const std::function<std::string()>& body,
                                 const std::function<std::string()>& as_root) {
  constexpr uid_t kNobody = 65534;
  const bool root = ::geteuid() == 0;
  if (as_root && !root) return {{}, "needs root to prepare the run"};
  if (root) {
    std::error_code ec;
    // The walk stops at the first folder not named vantorix-..., or at the root: for
    // /tmp/vantorix-a/vantorix-b/home it opens vantorix-b and vantorix-a, then stops at tmp.
    for (fs::path up = home.parent_path(); up != up.root_path() && up.has_relative_path(); up = up.parent_path()) {
      // Only the test's own folders are opened to searching; /tmp and above already are.
      if (up.filename().string().rfind("vantorix-", 0) != 0) break;
      fs::permissions(up, fs::perms::others_exec, fs::perm_options::add, ec);
    }
    ::lchown(home.c_str(), kNobody, kNobody);
    // lchown changes links themselves, never what they point at, so nothing outside home changes
    // owner.
    for (const auto& e : fs::recursive_directory_iterator(home)) ::lchown(e.path().c_str(), kNobody, kNobody);
  }
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {"pipe failed", {}};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    std::string out = as_root ? as_root() : std::string();
    if (!out.empty()) {
      out = "skip:" + out;
    } else if (root && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
      out = std::string("skip:cannot become user 65534: ") + std::strerror(errno);
    } else if (::access(home.c_str(), W_OK | X_OK) != 0) {
      out = "user " + std::to_string(::getuid()) + " cannot write the test's folder " + home.string() + ": " +
            std::strerror(errno);
    } else {
      try {
        out = body();
      } catch (const std::exception& e) {
        out = std::string("exception: ") + e.what();
      }
    }
    // Partial writes are continued until everything is sent or a write fails.
    for (std::size_t at = 0; at < out.size();) {
      const ssize_t n = ::write(pipe_fds[1], out.data() + at, out.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string out;
  char buffer[4096];
  // Reading to end of file relies on the parent's write end being closed just above; otherwise the
  // read would never see end of file.
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child that crashed or exited nonzero is a failure, whatever it wrote.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {"the child ended with status " + std::to_string(status), {}};
  // A "skip:" prefix becomes the skip reason without the prefix; any other text, empty included,
  // is the failure text.
  if (out.rfind("skip:", 0) == 0) return {{}, out.substr(5)};
  return {out, {}};
}

SharedTempFolder::SharedTempFolder() : folder_("vantorix-shared", place_a_normal_user_reaches()) {
  // Mode 1777: everyone may create entries, but only an entry's owner may remove it.
  fs::permissions(path(), fs::perms::all | fs::perms::sticky_bit);
}

NormalUserRun SharedTempFolder::as_another_user(const std::function<std::string()>& body) const {
  if (::geteuid() != 0) return {{}, "another user needs root here"};
  const fs::path home = path() / "another-user";
  fs::create_directories(home);
  return run_as_normal_user(home, body);
}

}  // namespace vantorix::testing
