#pragma once
// The distribution manifest: which runtime layers exist, where their archives are served
// and how each one is verified and installed.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace vantorix::dist {

struct Layer {
  std::string id;
  std::string title;  // empty: the id is shown
  std::string file;
  std::string sha256;  // lower-case hex, compared byte for byte
  std::string install_path;  // `installPath`, relative to the install root
  std::optional<std::string> version;
  bool required = false;
  std::optional<std::uint64_t> size;  // shown only

  const std::string& display_title() const { return title.empty() ? id : title; }
};

struct Manifest {
  std::vector<std::string> mirrors;
  std::vector<Layer> layers;
};

// Reads manifest bytes; the error is the reading error with its line and column.
Result<Manifest> parse_manifest(std::string_view bytes);

// The ordered, de-duplicated source list from the two environment values (nullopt when a
// variable is unset or not valid UTF-8) followed by the built-in sources.
std::vector<std::string> manifest_sources_from(const std::optional<std::string>& urls_env,
                                               const std::optional<std::string>& url_env,
                                               const std::vector<std::string>& built_in);
// The built-in sources of this deployment, in order.
std::vector<std::string> built_in_manifest_sources();
// VANTORIX_DIST_MANIFEST_URLS, VANTORIX_DIST_MANIFEST_URL, then the built-in sources.
std::vector<std::string> manifest_sources();

// <install root>/VantorixFiles/data/.vantorix/dist-cache/manifest.json
std::filesystem::path manifest_cache_path(const std::filesystem::path& install_root);
// The folder beside the cache file that receives archives and stage folders.
std::filesystem::path layer_download_dir(const std::filesystem::path& install_root);

}  // namespace vantorix::dist
