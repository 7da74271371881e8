/*
 * Installs one layer named by the page. It trims the id, takes the install root and manifest
 * sources from the hooks, loads the manifest with its cache under the root, and finds the layer.
 * An installed layer replies at once; otherwise start, error and done events bracket
 * `install_layer`, run as job 1 of 1 with the manifest's mirrors.
 */
#include "bootstrap/install_command.h"

#include "bootstrap/dist_events.h"
#include "bootstrap/dist_text.h"
#include "bootstrap/manifest_loader.h"

namespace vantorix {

namespace dist {

Result<shell::Json> install_distribution_layer_with(std::string layer_id, const shell::AppHandlePtr& app,
                                                    const RunHooks& hooks) {
  using R = Result<shell::Json>;
  // An id made only of Unicode white space is rejected as empty.
  const std::string id(trim_unicode_space(layer_id));
  if (id.empty()) return R::err("distribution layer id is empty");
  auto root = hooks.install_root();
  if (!root) return R::err(root.error());
  auto manifest = load_manifest(hooks.sources(), manifest_cache_path(root.value()), hooks.options);
  if (!manifest) return R::err(manifest.error());

  // When several layers share the id, the first one listed is used.
  const Layer* layer = nullptr;
  for (const Layer& l : manifest.value().layers) {
    if (l.id == id) {
      layer = &l;
      break;
    }
  }
  if (!layer) return R::err("distribution layer not found: " + id);
  // An installed layer replies null without any events.
  if (is_layer_installed(root.value(), *layer)) return R::ok(nullptr);

  emit_dist_start(app, {layer});
  hooks.options.log("[bootstrap] installing optional layer " + layer->id);
  auto installed = install_layer(app, make_job(*layer, 1, 1), manifest.value().mirrors, *layer, root.value(),
                                 layer_download_dir(root.value()), hooks.options);
  if (!installed) {
    // The error event and the returned error carry the same text.
    emit_dist_error(app, installed.error());
    return R::err(installed.error());
  }
  hooks.options.log("[bootstrap] optional layer " + layer->id + " installed");
  emit_dist_done(app, 1);
  return R::ok(nullptr);
}

}  // namespace dist

Result<shell::Json> install_distribution_layer(std::string layer_id, const shell::AppHandlePtr& app) {
  // The default hooks use the folder of the executable, `manifest_sources` and logging to standard
  // error.
  return dist::install_distribution_layer_with(std::move(layer_id), app, dist::RunHooks{});
}

}  // namespace vantorix
