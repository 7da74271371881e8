#pragma once
#include "shell/app_handle.h"
#include "shell/command.h"

namespace vantorix {

// The launcher's command dispatcher. Returns false (leaving the call untouched) for a name
// that is none of the launcher's native commands; otherwise answers it or starts its task.
bool invoke_handler(shell::Invocation& call, const shell::AppHandlePtr& app);

// The body of a task command: extracts its arguments from the call and does the work.
using TaskBody = shell::CommandResult (*)(const shell::Invocation&, const shell::AppHandlePtr&);
// Runs a task command's body as a detached task and answers the call with its result; a
// body that fails with an exception (an argument failure or any other) answers its text.
void run_task_command(shell::Invocation call, const shell::AppHandlePtr& app, TaskBody body);

}  // namespace vantorix
