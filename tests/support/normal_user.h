#pragma once
// Running a piece of a test as a normal user, in a forked child.
#include <filesystem>
#include <functional>
#include <string>

#include "support/temp_folder.h"

namespace vantorix::testing {

struct NormalUserRun {
  std::string failure;  // what the body answered; empty when all went well
  std::string skipped;  // why this machine cannot run it
};

// A place where the folders a test makes for a normal user can be reached by that user:
// the temporary folder when every folder above it can be searched by others (a checkout in
// a closed home, or a test run's temporary folder inside one, cannot), else /tmp, else
// /dev/shm. A test makes a folder of its own there (a TempFolder) and removes it.
std::filesystem::path place_a_normal_user_reaches();

// Runs `body` in a forked child as a normal user, and answers what it returned. As root,
// the child takes user and group 65534 and `home` (with everything below it) is handed over
// to them first; any other user is one. `as_root` runs in the child before it leaves root
// and answers why the machine cannot run it, or nothing; a run that needs it is skipped when
// not started as root. A `home` the normal user cannot reach is the test's own fault: that
// run fails, it is not skipped.
NormalUserRun run_as_normal_user(const std::filesystem::path& home, const std::function<std::string()>& body,
                                 const std::function<std::string()>& as_root = {});

// A folder where every user makes entries, as in /tmp (the administrator's, mode 1777), in a
// place a normal user reaches; removed with everything in it when it goes.
class SharedTempFolder {
 public:
  SharedTempFolder();
  const std::filesystem::path& path() const { return folder_.path(); }
  // Runs `body` as another user (user 65534, from a folder of their own in here), which
  // needs root; answers as run_as_normal_user does.
  NormalUserRun as_another_user(const std::function<std::string()>& body) const;

 private:
  TempFolder folder_;
};

}  // namespace vantorix::testing
