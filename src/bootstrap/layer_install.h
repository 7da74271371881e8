#pragma once
// Installing one distribution layer: download from the mirrors until one delivers the
// archive with the expected digest, unpack into a stage folder, swap into place, mark.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bootstrap/dist_events.h"
#include "bootstrap/dist_options.h"
#include "bootstrap/manifest.h"
#include "common/result.h"
#include "shell/app_handle.h"

namespace vantorix::dist {

// Emits `dist://source` and `dist://progress`; writes no diagnostic lines. Two installs of
// the same layer in one download folder never overlap, in one launcher or in two: the later
// one waits, and when the layer is installed by then it succeeds without doing anything. A
// wait for another launcher is reported as the phase "wait" and fails after
// `options.other_install_wait`.
Result<Unit> install_layer(const shell::AppHandlePtr& app, const LayerJob& job, const std::vector<std::string>& mirrors,
                           const Layer& layer, const std::filesystem::path& install_root,
                           const std::filesystem::path& download_dir, const DistOptions& options = {});

// The layer's marker holds its digest, or else its folder is a directory with an entry.
bool is_layer_installed(const std::filesystem::path& install_root, const Layer& layer);
// VantorixFiles/node, VantorixFiles/node_modules and VantorixFiles/_up_/python-runtime all
// hold at least one entry.
bool preinstalled_runtime_present(const std::filesystem::path& install_root);
// The folder of the running executable.
Result<std::filesystem::path> install_root();
// The short text shown for a mirror: its host (and port) or, without one, the whole text.
std::string source_host_label(std::string_view mirror);
// The mirror joined with the file name by exactly one "/".
std::string layer_url(std::string_view mirror, std::string_view file);
// The target with its extension replaced by "old-<pid>".
std::filesystem::path backup_path(const std::filesystem::path& target, std::uint32_t pid);
// The marker file's content: pretty JSON without a final line feed.
std::string layer_marker_text(const Layer& layer, std::chrono::system_clock::time_point installed_at);

using Sleeper = std::function<void(std::chrono::milliseconds)>;
// Up to 7 attempts, sleeping 200, 400, 800, 1600, 2000 and 2000 ms between them.
Result<Unit> rename_with_retry(const std::filesystem::path& from, const std::filesystem::path& to,
                               const Sleeper& sleep = {});

}  // namespace vantorix::dist
