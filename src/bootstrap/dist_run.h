#pragma once
// What a distribution run (the start-up bootstrap or the on-demand install) takes from its
// surroundings; tests replace the pieces that reach outside the process.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bootstrap/dist_options.h"
#include "bootstrap/layer_install.h"
#include "bootstrap/manifest.h"
#include "common/result.h"

namespace vantorix::dist {

struct RunHooks {
  std::function<Result<std::filesystem::path>()> install_root = dist::install_root;
  std::function<std::vector<std::string>()> sources = manifest_sources;
  DistOptions options;
};

}  // namespace vantorix::dist
