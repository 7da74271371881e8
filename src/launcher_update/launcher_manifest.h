#pragma once
// "launcher.json", the release manifest of the launcher.
#include <string>
#include <string_view>

#include "common/result.h"

namespace vantorix {

struct LauncherManifest {
  std::string version;
  std::string url;
  std::string sha256;  // empty when the manifest has none
  std::string notes;   // joined with line feeds; empty for null or none
};

// One JSON object (white space around it allowed). Unknown keys are ignored; a key given
// twice, a missing `version` or `url`, a value of another type or anything after the object
// fails with the reader's description and position.
Result<LauncherManifest> parse_launcher_manifest(std::string_view text);

}  // namespace vantorix
