#pragma once
#include <atomic>

#include "shell/app_handle.h"

namespace vantorix {

// Set by the first close request (or the exit for a self-update) and never reset: there is
// one shutdown per process.
extern std::atomic<bool> shutdown_started;

// The one orderly shutdown: bridge starts closed, stop requests to the bridge, the bridge's
// process tree ended, then the application exits with 0.
void shutdown_bridge_services(shell::AppHandlePtr app);

// For the window-event listener, on every close request (which it refuses): exchanges
// `shutdown_started` with true; the first one starts shutdown_bridge_services as a detached
// task, later ones do nothing. Returns true when this call started the shutdown.
bool begin_shutdown_once(const shell::AppHandlePtr& app);

// The exit for a self-update, once its installer runs: the one shutdown, on the calling
// thread, so that the bridge's services are asked to stop before the bridge ends with the
// launcher. When a shutdown is under way already, that one ends the process.
void leave_for_update(const shell::AppHandlePtr& app);

}  // namespace vantorix
