// Process entry: the web view runtime check, then the application's run.
#include "app/app.h"
#include "platform/process.h"
#include "startup/runtime_check.h"

namespace vantorix::startup {

// Ends with exit code 0 when the runtime is missing; otherwise hands over to `run`, which
// never returns. The command line is not looked at.
int launcher_main() {
  // Before any thread or child: the sweep scope and a mark inherited from whatever started us
  // go no further.
  platform::settle_inherited_environment();
  SystemRuntimeProbe probe;
  if (check_webview2_runtime(probe) == RuntimeCheck::missing) return 0;
  run();
}

}  // namespace vantorix::startup

int main() { return vantorix::startup::launcher_main(); }
