#pragma once
#include <functional>
#include <string>

#include "bootstrap/dist_run.h"
#include "common/result.h"
#include "shell/app_handle.h"

namespace vantorix {

// Installs the missing required distribution layers, reporting to the page through events,
// and always ends by starting the bridge.
void bootstrap_task(shell::AppHandlePtr app);

namespace dist {

struct BootstrapHooks : RunHooks {
  std::function<Result<std::string>()> start_bridge;  // empty: ensure_bridge_started
  std::function<void(std::string)> record_error;      // empty: record_bridge_error
};

void run_bootstrap(const shell::AppHandlePtr& app, const BootstrapHooks& hooks);

}  // namespace dist
}  // namespace vantorix
