#pragma once
#include "shell/app_handle.h"

namespace vantorix {

// The one orderly shutdown: stop requests to the bridge, the bridge's process tree ended,
// then the application exits with 0.
void shutdown_bridge_services(shell::AppHandlePtr app);

}  // namespace vantorix
