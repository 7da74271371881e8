/*
 * Starts a shell that leaves a detached sleeping service behind, then reads back the id that
 * service wrote to a file.
 */
#include "support/detached_service.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/bridge_package.h"

namespace vantorix::testing {

std::shared_ptr<platform::ChildProcess> start_with_detached_service(const std::filesystem::path& pid_file) {
  platform::SpawnOptions options;
  options.program = "sh";
  options.args = {"-c", R"((setsid sh -c 'echo $$ > "$0.part" && mv "$0.part" "$0"; exec sleep 60' "$1" &); exec sleep 60)",
                  "sh", pid_file.string()};
  options.own_process_group = true;
  options.stdin_null = true;
  options.mark_descendants = true;
  auto spawned = platform::spawn(options);
  if (!spawned) ADD_FAILURE() << spawned.error();
  return spawned ? spawned.value().process : nullptr;
}

int noted_pid(const std::filesystem::path& pid_file) {
  // Waits with eventually's default limit; 0 when the file does not appear or holds no number.
  if (!eventually([&] { return std::filesystem::exists(pid_file); })) return 0;
  int pid = 0;
  std::ifstream(pid_file) >> pid;
  return pid;
}

}  // namespace vantorix::testing
