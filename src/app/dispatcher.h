#pragma once
#include "shell/app_handle.h"
#include "shell/command.h"

namespace vantorix {

// The launcher's command dispatcher. Returns false (leaving the call untouched) for a name
// that is none of the launcher's native commands; otherwise answers it or starts its task.
bool invoke_handler(shell::Invocation& call, const shell::AppHandlePtr& app);

}  // namespace vantorix
