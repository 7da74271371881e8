/*
 * Shutdown here only asks the application handle to exit with code 0.
 */
#include "lib/shutdown.h"

namespace vantorix {

void shutdown_bridge_services(shell::AppHandlePtr app) { app->exit(0); }

}  // namespace vantorix
