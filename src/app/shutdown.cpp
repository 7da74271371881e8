#include "app/shutdown.h"

#include <cstdio>
#include <string>

#include "bridge/bridge_process.h"
#include "bridge/bridge_relay.h"
#include "platform/process.h"
#include "shell/task_runtime.h"

namespace vantorix {

std::atomic<bool> shutdown_started{false};

void shutdown_bridge_services(shell::AppHandlePtr app) {
  // Each step runs whatever the previous one did. No bridge starts any more from here on,
  // so that the tree kill below is the last word; only a kill that could not examine every
  // process is told, in the log.
  close_bridge_starts();
  post_bridge("/api/process/stop");
  post_bridge("/api/desktop-agent/stop");
  if (const auto killed = kill_bridge_tree(); !killed.whole()) {
    const std::string line = platform::unexamined_at_exit_text("the bridge", "the bridge", killed.unexamined);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  app->exit(0);
}

bool begin_shutdown_once(const shell::AppHandlePtr& app) {
  if (shutdown_started.exchange(true)) return false;
  shell::spawn_task([app] { shutdown_bridge_services(app); });
  return true;
}

void leave_for_update(const shell::AppHandlePtr& app) {
  if (shutdown_started.exchange(true)) return;
  shutdown_bridge_services(app);
}

}  // namespace vantorix
