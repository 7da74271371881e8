/*
 * Routes the page's native command calls. invoke_handler answers three quick queries on the
 * calling thread first. Next, it passes proxy_request straight to the relay when the relay runs on
 * this thread. Otherwise it looks the name up in kTaskCommands and runs the matching body as a
 * detached command task. Each run_* body reads its arguments with require_string or
 * optional_string and turns the work's Result into a CommandResult through reply_of. A name found
 * nowhere returns false and the call is left as it was.
 */
#include "app/dispatcher.h"

#include <functional>
#include <string_view>
#include <utility>

#include "bootstrap/install_command.h"
#include "launcher_update/launcher_update.h"
#include "bridge/bridge_process.h"
#include "bridge/bridge_relay.h"
#include "phone/phone_relay.h"
#include "bridge/run_root.h"
#include "bridge/startup_report.h"
#include "app/shutdown.h"
#include "shell/task_runtime.h"

namespace vantorix {

namespace {

using shell::CommandResult;
using shell::Invocation;
using shell::Json;

// A body's text or JSON value as the reply, or its error text as the failure.
template <class T>
CommandResult reply_of(Result<T> r) {
  // An error becomes a failure that carries its text; a value is moved into the JSON reply, so T
  // must be convertible to Json.
  if (!r) return CommandResult::failure(r.error());
  return CommandResult::success(Json(std::move(r.value())));
}

CommandResult run_open_path(const Invocation& call, const shell::AppHandlePtr&) {
  auto r = open_path(shell::require_string(call, "path"));
  if (!r) return CommandResult::failure(r.error());
  // open_path's success value is dropped, and the page receives null.
  return CommandResult::success(nullptr);
}

CommandResult run_export_log(const Invocation& call, const shell::AppHandlePtr&) {
  return reply_of(export_log(shell::require_string(call, "content")));
}

CommandResult run_start_bridge(const Invocation&, const shell::AppHandlePtr&) { return reply_of(start_bridge()); }

CommandResult run_proxy_request(const Invocation& call, const shell::AppHandlePtr&) {
  // path and method are required and a missing one throws from require_string, which the task
  // turns into the failure text; body may be absent.
  auto path = shell::require_string(call, "path");
  auto method = shell::require_string(call, "method");
  auto body = shell::optional_string(call, "body");
  return reply_of(proxy_request(path, method, body, call.document));
}

CommandResult run_phone_proxy_request(const Invocation& call, const shell::AppHandlePtr&) {
  return reply_of(phone_proxy_request(call));
}

CommandResult run_check_launcher_update(const Invocation&, const shell::AppHandlePtr&) {
  return reply_of(check_launcher_update());
}

CommandResult run_apply_launcher_update(const Invocation& call, const shell::AppHandlePtr& app) {
  auto url = shell::require_string(call, "url");
  auto sha256 = shell::require_string(call, "sha256");
  // The exit callback holds a copy of the app handle, so apply_launcher_update can end the
  // launcher through leave_for_update once its installer runs.
  return reply_of(apply_launcher_update(std::move(url), std::move(sha256), [app] { leave_for_update(app); }));
}

CommandResult run_install_distribution_layer(const Invocation& call, const shell::AppHandlePtr& app) {
  return reply_of(install_distribution_layer(shell::require_string(call, "layerId"), app));
}

struct TaskCommand {
  std::string_view name;
  TaskBody body;
};

// Looked up by a linear scan on the exact command name; the first entry that matches wins.
constexpr TaskCommand kTaskCommands[] = {
    {"open_path", &run_open_path},
    {"export_log", &run_export_log},
    {"start_bridge", &run_start_bridge},
    {"proxy_request", &run_proxy_request},
    {"phone_proxy_request", &run_phone_proxy_request},
    {"check_launcher_update", &run_check_launcher_update},
    {"apply_launcher_update", &run_apply_launcher_update},
    {"install_distribution_layer", &run_install_distribution_layer},
};

// Commands answered at once on the calling (main) thread.
bool answer_at_once(Invocation& call) {
  if (call.name == "get_bridge_port") {
    // get_bridge_port always resolves; it has no failure case.
    call.reply.resolve(Json(bridge_port()));
    return true;
  }
  if (call.name == "get_portable_base_path") {
    auto root = portable_base_path();
    // The path is passed through display_path before it is sent; a failure rejects with its error
    // text.
    if (root) call.reply.resolve(Json(display_path(root.value())));
    else call.reply.reject(root.error());
    return true;
  }
  if (call.name == "bridge_startup_report") {
    auto report = bridge_startup_report();
    if (report) call.reply.resolve(std::move(report.value()));
    else call.reply.reject(report.error());
    return true;
  }
  return false;
}

}  // namespace

bool invoke_handler(Invocation& call, const shell::AppHandlePtr& app) {
  // The quick queries are checked first, so they never spawn a task.
  if (answer_at_once(call)) return true;
  // From the window's loop, the bridge relay needs no task: the request goes out from the loop
  // and the answer comes back to it.
  if (call.name == "proxy_request" && relay_runs_on_this_thread()) {
    // The arguments are read here on the loop, so a missing one throws on this thread; the catch
    // sends the same rejection that the task would have sent.
    try {
      auto path = shell::require_string(call, "path");
      auto method = shell::require_string(call, "method");
      auto body = shell::optional_string(call, "body");
      // The reply handle is copied into the callback, which answers the call later when the
      // relay's result arrives.
      proxy_request_on_loop(std::move(path), std::move(method), std::move(body), call.document,
                            [reply = call.reply](Result<std::string> r) { reply.send(reply_of(std::move(r))); });
    } catch (const std::exception& e) {
      call.reply.reject(e.what());  // as its task would answer
    }
    return true;
  }
  for (const auto& command : kTaskCommands) {
    if (call.name != command.name) continue;
    // call is moved into the task, so it must not be used after this line.
    run_task_command(std::move(call), app, command.body);
    return true;
  }
  return false;
}

void run_task_command(Invocation call, const shell::AppHandlePtr& app, TaskBody body) {
  // The app handle and the function pointer are copied into the task, which then outlives this
  // call.
  shell::spawn_command(std::move(call), [app, body](Invocation& c) { return body(c, app); });
}

}  // namespace vantorix
