#pragma once
#include <functional>
#include <string>

#include "bootstrap/dist_run.h"
#include "common/result.h"
#include "shell/app_handle.h"

namespace vantorix {

namespace dist {

// What the bootstrap hands over to once the layers are in place; both are required.
struct BridgeStart {
  std::function<Result<std::string>()> start_bridge;  // starts the bridge (or finds it running)
  std::function<void(std::string)> record_error;      // keeps a failure for the start-up report
};

struct BootstrapHooks : RunHooks, BridgeStart {};

}  // namespace dist

// Installs the missing required distribution layers, reporting to the page through events,
// and always ends by starting the bridge through `bridge`.
void bootstrap_task(shell::AppHandlePtr app, dist::BridgeStart bridge);

namespace dist {

void run_bootstrap(const shell::AppHandlePtr& app, const BootstrapHooks& hooks);

}  // namespace dist
}  // namespace vantorix
