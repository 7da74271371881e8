#pragma once
// The shell's asynchronous runtime: detached tasks that never wait behind one another.
#include <functional>

#include "shell/command.h"

namespace vantorix::shell {

// Starts `task` at once on a pooled worker (an idle one, else a new one); nothing joins it.
// A slow or blocking task never delays another one. Exceptions that escape a task are
// reported on standard error.
void spawn_task(std::function<void()> task);

// Runs a command's body as a task and answers the call's reply with its outcome; an
// ArgumentError (or any other exception) thrown by the body becomes the reply's error text.
void spawn_command(Invocation call, std::function<CommandResult(Invocation&)> body);

}  // namespace vantorix::shell
