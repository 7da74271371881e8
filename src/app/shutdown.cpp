#include "app/shutdown.h"

#include "bridge/bridge_process.h"
#include "bridge/bridge_relay.h"
#include "shell/task_runtime.h"

namespace vantorix {

std::atomic<bool> shutdown_started{false};

void shutdown_bridge_services(shell::AppHandlePtr app) {
  // Each step runs whatever the previous one did; none of them reports anything. No bridge
  // starts any more from here on, so that the tree kill below is the last word.
  close_bridge_starts();
  post_bridge("/api/process/stop");
  post_bridge("/api/desktop-agent/stop");
  kill_bridge_tree();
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
