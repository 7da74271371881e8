/*
 * invoke_handler leaves every invocation unhandled, answering false for each call.
 */
#include "lib/dispatcher.h"

namespace vantorix {

bool invoke_handler(shell::Invocation&, const shell::AppHandlePtr&) { return false; }

}  // namespace vantorix
