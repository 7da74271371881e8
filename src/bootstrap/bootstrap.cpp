/*
 * Runs the distribution bootstrap. install_missing_layers resolves the install root, loads the
 * manifest with a cache under that root and installs each required layer that is not yet
 * installed, in manifest order, reporting through the dist events. run_bootstrap logs and records
 * any failure, then starts the bridge whatever the outcome. bootstrap_task fills the BridgeStart
 * part of a default BootstrapHooks with the two callbacks it is given.
 */
#include "bootstrap/bootstrap.h"

#include <optional>
#include <vector>

#include "bootstrap/dist_events.h"
#include "bootstrap/manifest_loader.h"

namespace vantorix {

namespace dist {

namespace {

// Steps up to the bridge start; the failure text when the run failed.
std::optional<std::string> install_missing_layers(const shell::AppHandlePtr& app, const BootstrapHooks& hooks) {
  const LogSink& log = hooks.options.log;
  auto root = hooks.install_root();
  // An unresolved root is only logged and not returned as a failure, so the bridge still starts
  // with no error recorded.
  if (!root) {
    log("[Bootstrap] install root unresolved: " + root.error());
    return std::nullopt;
  }
  auto manifest = load_manifest(hooks.sources(), manifest_cache_path(root.value()), hooks.options);
  if (!manifest) {
    // Without a manifest the run fails only when no preinstalled runtime is present.
    if (preinstalled_runtime_present(root.value())) {
      log("[bootstrap] manifest unavailable (" + manifest.error() + "); continuing with preinstalled layers");
      return std::nullopt;
    }
    return manifest.error();
  }

  // These pointers point into manifest.value().layers and stay valid because manifest outlives the
  // loop below.
  std::vector<const Layer*> missing;
  for (const Layer& layer : manifest.value().layers)
    if (layer.required && !is_layer_installed(root.value(), layer)) missing.push_back(&layer);
  if (missing.empty()) return std::nullopt;

  emit_dist_start(app, missing);
  const auto download_dir = layer_download_dir(root.value());
  // Jobs are numbered from 1, e.g. the second of three missing layers is job 2 of 3. The first
  // layer that fails ends the run, and the layers after it are not tried.
  for (std::size_t i = 0; i < missing.size(); ++i) {
    const Layer& layer = *missing[i];
    log("[bootstrap] installing layer " + layer.id + "\u2026");
    auto installed = install_layer(app, make_job(layer, i + 1, missing.size()), manifest.value().mirrors, layer,
                                   root.value(), download_dir, hooks.options);
    if (!installed) {
      emit_dist_error(app, installed.error());
      return installed.error();
    }
    log("[bootstrap] layer " + layer.id + " installed");
  }
  emit_dist_done(app, missing.size());
  return std::nullopt;
}

}  // namespace

void run_bootstrap(const shell::AppHandlePtr& app, const BootstrapHooks& hooks) {
  if (auto failure = install_missing_layers(app, hooks)) {
    hooks.options.log("[Bootstrap error] " + *failure);
    // The recorded text is a fixed prefix followed by the failure text.
    const std::string recorded = "\u8fd0\u884c\u65f6\u7ec4\u4ef6\u4e0b\u8f7d\u5931\u8d25\uff1a" + *failure;
    hooks.record_error(recorded);
  }
  // This is reached after a failure as well, so the bridge start is always attempted.
  auto started = hooks.start_bridge();
  if (!started) hooks.options.log("[Bridge startup error] " + started.error());
}

}  // namespace dist

void bootstrap_task(shell::AppHandlePtr app, dist::BridgeStart bridge) {
  dist::BootstrapHooks hooks;
  // Only the BridgeStart base is assigned; the RunHooks part keeps its defaults.
  static_cast<dist::BridgeStart&>(hooks) = std::move(bridge);
  dist::run_bootstrap(app, hooks);
}

}  // namespace vantorix
