#pragma once
// Running a piece of a test as a normal user, in a forked child.
#include <filesystem>
#include <functional>
#include <string>

namespace vantorix::testing {

struct NormalUserRun {
  std::string failure;  // what the body answered; empty when all went well
  std::string skipped;  // why no normal user could run it
};

// Runs `body` in a forked child as a normal user, and answers what it returned. As root,
// the child takes user and group 65534 and `home` (with everything below it) is handed over
// to them first; any other user is one. `as_root` runs in the child before it leaves root
// and answers why the run is skipped, or nothing; a run that needs it is skipped when not
// started as root.
NormalUserRun run_as_normal_user(const std::filesystem::path& home, const std::function<std::string()>& body,
                                 const std::function<std::string()>& as_root = {});

}  // namespace vantorix::testing
