#pragma once
// Loading the distribution manifest from its sources, with the local cache copy as fallback.
#include <filesystem>
#include <string>
#include <vector>

#include "bootstrap/dist_options.h"
#include "bootstrap/manifest.h"
#include "common/result.h"

namespace vantorix::dist {

// Tries the sources in order (HTTP(S) URLs, file URLs, plain paths); the first valid manifest
// wins and its bytes replace the cache file. When every source fails, the cache file is read.
Result<Manifest> load_manifest(const std::vector<std::string>& sources, const std::filesystem::path& cache_path,
                               const DistOptions& options = {});

}  // namespace vantorix::dist
