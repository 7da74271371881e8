/*
 * Starting the bridge always answers an error; recording an error does nothing.
 */
#include "lib/bridge_process.h"

namespace vantorix {

Result<std::string> ensure_bridge_started() { return Result<std::string>::err("bridge supervision not built yet"); }
void record_bridge_error(std::string) {}

}  // namespace vantorix
