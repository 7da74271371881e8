#include "bootstrap/bootstrap.h"

#include "lib/bridge_process.h"

namespace vantorix {

void bootstrap_task(shell::AppHandlePtr) { (void)ensure_bridge_started(); }

}  // namespace vantorix
