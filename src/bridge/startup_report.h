#pragma once
// The start-up diagnosis of the bridge as the launcher sees it: files under the run root,
// the interpreter a start would use, and the last bridge message.
#include <filesystem>
#include <string>

#include "common/result.h"
#include "shell/command.h"

namespace vantorix {

// One DiagnosticCheck for the existence of `path`.
shell::Json path_check(const std::string& id, const std::string& label, const std::filesystem::path& path);
// The BridgeStartupReport, or the run root's error text.
Result<shell::Json> bridge_startup_report();

}  // namespace vantorix
