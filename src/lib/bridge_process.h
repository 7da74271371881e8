#pragma once
#include <string>

#include "common/result.h"

namespace vantorix {

// Starts the bridge unless one is known: "Bridge started on port N" or
// "Bridge already started on port N", or an error text.
Result<std::string> ensure_bridge_started();
// Replaces the last bridge message.
void record_bridge_error(std::string message);

}  // namespace vantorix
