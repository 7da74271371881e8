#pragma once
// The page's command `install_distribution_layer`: installs one named layer on request.
#include <string>

#include "bootstrap/dist_run.h"
#include "common/result.h"
#include "shell/app_handle.h"
#include "shell/command.h"

namespace vantorix {

// Replies null once the layer is installed (at once when it already was).
Result<shell::Json> install_distribution_layer(std::string layer_id, const shell::AppHandlePtr& app);

namespace dist {
Result<shell::Json> install_distribution_layer_with(std::string layer_id, const shell::AppHandlePtr& app,
                                                    const RunHooks& hooks);
}  // namespace dist

}  // namespace vantorix
