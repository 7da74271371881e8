#pragma once
#include "shell/app_handle.h"

namespace vantorix {

// Installs the missing required distribution layers, reporting to the page through events,
// and always ends by starting the bridge.
void bootstrap_task(shell::AppHandlePtr app);

}  // namespace vantorix
