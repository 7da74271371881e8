/*
 * Builds the JSON payloads of the five distribution events and sends them all through emit. emit
 * does nothing without an app handle and swallows any exception from the emission, so the
 * reporting never interrupts an install.
 */
#include "bootstrap/dist_events.h"

namespace vantorix::dist {

namespace {

using shell::Json;

void emit(const shell::AppHandlePtr& app, const char* event, const Json& payload) {
  // A null handle gives no event and no error.
  if (!app) return;
  try {
    app->emit(event, payload);
  } catch (...) {
    // The install goes on whether or not the page hears about it.
  }
}

}  // namespace

LayerJob make_job(const Layer& layer, std::uint64_t index, std::uint64_t count) {
  // The job's title is display_title, and index and count are passed through unchanged.
  return LayerJob{layer.id, layer.display_title(), index, count};
}

void emit_dist_start(const shell::AppHandlePtr& app, const std::vector<const Layer*>& layers) {
  Json list = Json::array();
  for (const Layer* l : layers) {
    Json item = Json::object();
    item["id"] = l->id;
    // A layer whose size is unknown is reported with size 0.
    item["size"] = l->size.value_or(0);
    item["title"] = l->display_title();
    list.push_back(std::move(item));
  }
  Json payload = Json::object();
  // count is always the length of the layers list in the same payload.
  payload["count"] = static_cast<std::uint64_t>(layers.size());
  payload["layers"] = std::move(list);
  emit(app, kEventStart, payload);
}

void emit_dist_source(const shell::AppHandlePtr& app, const LayerJob& job, const std::string& host,
                      std::uint64_t mirror, std::uint64_t mirrors) {
  Json payload = Json::object();
  payload["count"] = job.count;
  payload["host"] = host;
  payload["id"] = job.id;
  payload["index"] = job.index;
  payload["mirror"] = mirror;
  payload["mirrors"] = mirrors;
  emit(app, kEventSource, payload);
}

void emit_dist_progress(const shell::AppHandlePtr& app, const LayerJob& job, const char* phase,
                        std::uint64_t downloaded, std::uint64_t total) {
  Json payload = Json::object();
  payload["id"] = job.id;
  payload["title"] = job.title;
  payload["phase"] = phase;
  // phase is the caller's label, and downloaded and total are passed through unchanged.
  payload["downloaded"] = downloaded;
  payload["total"] = total;
  payload["index"] = job.index;
  payload["count"] = job.count;
  emit(app, kEventProgress, payload);
}

void emit_dist_error(const shell::AppHandlePtr& app, const std::string& message) {
  Json payload = Json::object();
  payload["message"] = message;
  emit(app, kEventError, payload);
}

void emit_dist_done(const shell::AppHandlePtr& app, std::uint64_t count) {
  Json payload = Json::object();
  payload["count"] = count;
  emit(app, kEventDone, payload);
}

}  // namespace vantorix::dist
