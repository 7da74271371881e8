#pragma once
// The launcher's own version: shown in the application identity and compared by the
// self-update check against the release manifest. One constant serves both.
#include <string_view>

namespace vantorix {

inline constexpr std::string_view kLauncherVersion = "2.1.19";

}  // namespace vantorix
