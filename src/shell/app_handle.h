#pragma once
// What the launcher's native code may ask of the running application. Copies are cheap
// (shared pointer); every member is safe to call from any thread.
#include <memory>
#include <string>

#include "shell/command.h"

namespace vantorix::shell {

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Sends an event with a JSON payload to every window, in emission order. Events sent
  // before the page listens are kept and delivered once it does.
  virtual void emit(const std::string& event, const Json& payload) = 0;
  // Asks the event loop to end; the process then exits with `code`. When the request
  // cannot reach the loop, the process exits with `code` at once.
  virtual void exit(int code) = 0;
};

using AppHandlePtr = std::shared_ptr<AppHandle>;

}  // namespace vantorix::shell
