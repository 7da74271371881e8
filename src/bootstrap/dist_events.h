#pragma once
// The five distribution events the page's download overlay listens to.
#include <cstdint>
#include <string>
#include <vector>

#include "bootstrap/manifest.h"
#include "shell/app_handle.h"

namespace vantorix::dist {

// The context of one layer install within a run, carried by the source and progress events.
struct LayerJob {
  std::string id;
  std::string title;  // the layer's title, or its id
  std::uint64_t index = 1;  // 1-based
  std::uint64_t count = 1;
};

LayerJob make_job(const Layer& layer, std::uint64_t index, std::uint64_t count);

inline constexpr const char* kEventStart = "dist://start";
inline constexpr const char* kEventSource = "dist://source";
inline constexpr const char* kEventProgress = "dist://progress";
inline constexpr const char* kEventError = "dist://error";
inline constexpr const char* kEventDone = "dist://done";

// Each sends its event to every window; a failed emission is ignored.
void emit_dist_start(const shell::AppHandlePtr& app, const std::vector<const Layer*>& layers);
void emit_dist_source(const shell::AppHandlePtr& app, const LayerJob& job, const std::string& host,
                      std::uint64_t mirror, std::uint64_t mirrors);
void emit_dist_progress(const shell::AppHandlePtr& app, const LayerJob& job, const char* phase,
                        std::uint64_t downloaded, std::uint64_t total);
void emit_dist_error(const shell::AppHandlePtr& app, const std::string& message);
void emit_dist_done(const shell::AppHandlePtr& app, std::uint64_t count);

}  // namespace vantorix::dist
