// The command dispatcher: which names it takes, what it answers at once, and the argument
// failures of its tasks.
#include "app/dispatcher.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "bridge/bridge_state.h"
#include "bridge/run_root.h"
#include "support/bridge_package.h"

namespace vantorix {
namespace {

using shell::CommandResult;
using shell::Json;

// Pairs an invocation with the future that its reply fulfils.
struct Call {
  shell::Invocation invocation;
  std::future<CommandResult> result;
};

Call make_call(std::string name, Json args = Json::object()) {
  // The promise is shared so the copyable reply closure keeps it alive after make_call returns.
  auto promise = std::make_shared<std::promise<CommandResult>>();
  Call c;
  c.result = promise->get_future();
  c.invocation.name = std::move(name);
  c.invocation.args = std::move(args);
  c.invocation.reply = shell::Reply([promise](CommandResult r) { promise->set_value(std::move(r)); });
  return c;
}

CommandResult invoke(std::string name, Json args = Json::object()) {
  auto c = make_call(std::move(name), std::move(args));
  auto app = std::make_shared<testing::RecordingApp>();
  // A fresh RecordingApp per call; the handler must accept the name.
  EXPECT_TRUE(invoke_handler(c.invocation, app));
  // A 30 second bound turns a missing reply into a failure result instead of a hung test.
  if (c.result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return CommandResult::failure("no reply");
  return c.result.get();
}

// The same, called from the window's loop (GLib's default context, run here until the reply).
CommandResult invoke_on_loop(std::string name, Json args = Json::object()) {
  // Everything the idle callback needs lives in one stack object whose address stays valid because
  // g_main_loop_run blocks until the loop quits.
  struct Wait {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    Call call;
    std::shared_ptr<testing::RecordingApp> app = std::make_shared<testing::RecordingApp>();
  } wait;
  wait.call = make_call(std::move(name), std::move(args));
  // Wraps the original reply so it still fulfils the promise and then quits the loop, ending the
  // run as soon as the answer arrives.
  wait.call.invocation.reply = shell::Reply(
      [inner = wait.call.invocation.reply, loop = wait.loop](CommandResult r) {
        inner.send(std::move(r));
        g_main_loop_quit(loop);
      });
  // The handler is called from inside the default context's dispatch, which is what "from the
  // window's loop" means here.
  g_idle_add(
      [](gpointer p) {
        auto* w = static_cast<Wait*>(p);
        EXPECT_TRUE(invoke_handler(w->call.invocation, w->app));
        return G_SOURCE_REMOVE;
      },
      &wait);
  // The timeout only quits the loop; a missing reply is then detected by the zero-wait check
  // below.
  const guint limit = g_timeout_add_seconds(
      30, [](gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); return G_SOURCE_REMOVE; }, wait.loop);
  g_main_loop_run(wait.loop);
  g_main_loop_unref(wait.loop);
  if (wait.call.result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return CommandResult::failure("no reply");
  // The timeout source is still pending after a prompt reply and holds the already unreferenced
  // loop, so it must be removed before it can fire.
  g_source_remove(limit);
  return wait.call.result.get();
}

TEST(Dispatcher, LeavesUnknownNamesToTheShell) {
  auto app = std::make_shared<testing::RecordingApp>();
  // Names that differ only by case, a trailing space or newline, the empty name and a plugin-style
  // name all fall through: the handler returns false and never replies.
  for (const char* name : {"Proxy_request", "proxy_request ", "get_bridge_port\n", "", "plugin:shell|open"}) {
    auto c = make_call(name);
    EXPECT_FALSE(invoke_handler(c.invocation, app)) << name;
    EXPECT_EQ(c.result.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  }
}

TEST(Dispatcher, AnswersAtOnce) {
  testing::TempFolder dir;
  // The base path is the parent of this fake executable path, the temporary folder itself.
  test_hooks::set_executable_path(dir.path() / "vantorix");
  auto app = std::make_shared<testing::RecordingApp>();
  for (const char* name : {"get_bridge_port", "get_portable_base_path", "bridge_startup_report"}) {
    // An unrelated key is passed to show that these commands ignore their arguments.
    auto c = make_call(name, Json{{"unrelated", 1}});
    ASSERT_TRUE(invoke_handler(c.invocation, app));
    ASSERT_EQ(c.result.wait_for(std::chrono::milliseconds(0)), std::future_status::ready) << name;
    auto r = c.result.get();
    ASSERT_TRUE(r.ok) << r.error;
    // No bridge has been started in this process, so the port is 0.
    if (std::string(name) == "get_bridge_port") EXPECT_EQ(r.value, 0);
    if (std::string(name) == "get_portable_base_path") EXPECT_EQ(r.value, dir.path().string());
    if (std::string(name) == "bridge_startup_report") EXPECT_EQ(r.value["basePath"], dir.path().string());
  }
  // A bare file name has no parent folder, which yields the "executable directory not found"
  // error.
  test_hooks::set_executable_path(std::filesystem::path("vantorix"));
  auto r = invoke("get_portable_base_path");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "executable directory not found");
  // nullopt restores the real executable path for the later tests.
  test_hooks::set_executable_path(std::nullopt);
}

TEST(Dispatcher, ArgumentFailuresNameTheKey) {
  struct Case {
    const char* name;
    Json args;
    const char* key;
  };
  // Each case leaves out, nulls or mistypes one key; the error must name that key in backticks and
  // also name the command.
  const Case cases[] = {
      {"proxy_request", {{"method", "GET"}}, "path"},
      {"proxy_request", {{"path", nullptr}, {"method", "GET"}}, "path"},
      {"proxy_request", {{"path", "/x"}, {"method", 1}}, "method"},
      {"proxy_request", {{"path", "/x"}, {"method", "GET"}, {"body", 5}}, "body"},
      {"open_path", Json::object(), "path"},
      {"export_log", {{"content", Json::array()}}, "content"},
      {"phone_proxy_request", {{"path", "/x"}, {"method", "GET"}, {"token", "t"}}, "baseUrl"},
      {"apply_launcher_update", {{"sha256", "00"}}, "url"},
      {"apply_launcher_update", {{"url", "http://127.0.0.1:1/x.exe"}, {"sha256", false}}, "sha256"},
      {"install_distribution_layer", {{"layerId", 7}}, "layerId"},
  };
  for (const auto& c : cases) {
    auto r = invoke(c.name, c.args);
    ASSERT_FALSE(r.ok) << c.name;
    EXPECT_NE(r.error.find(std::string("`") + c.key + "`"), std::string::npos) << r.error;
    EXPECT_NE(r.error.find(c.name), std::string::npos) << r.error;
  }
}

TEST(Dispatcher, UpdateCheckRunsAsATaskAndIgnoresUnrelatedKeys) {
  // Port 1 on loopback has no listener, so every check fails in the same way.
  testing::ScopedEnv source("VANTORIX_LAUNCHER_UPDATE_URL", "https://127.0.0.1:1/launcher.json");
  // Nothing listens there: the update check's own failure, the same with keys it does not
  // use (one of them another command's key, of a type that command would refuse).
  const auto plain = invoke("check_launcher_update");
  ASSERT_FALSE(plain.ok);
  // rfind at position 0 checks that the error begins with the update check's fixed prefix.
  EXPECT_EQ(plain.error.rfind("检查更新失败：", 0), 0u) << plain.error;
  // The transfer library's text names the milliseconds the attempt took; those may differ.
  const auto without_time = [](const std::string& e) {
    // Replaces the elapsed milliseconds with a placeholder so two failures compare equal.
    return std::regex_replace(e, std::regex("after [0-9]+ ms"), "after _ ms");
  };
  // The second argument set carries apply_launcher_update's keys with values of wrong types, which
  // the update check must not validate.
  for (const Json& args : {Json{{"unrelated", true}}, Json{{"url", 5}, {"sha256", nullptr}}}) {
    const auto r = invoke("check_launcher_update", args);
    EXPECT_FALSE(r.ok) << args.dump();
    EXPECT_EQ(without_time(r.error), without_time(plain.error)) << args.dump();
  }
}

TEST(Dispatcher, ATaskBodyThatThrowsAnswersItsOwnText) {
  struct Case {
    TaskBody body;
    const char* error;
  };
  // Three kinds of throw: a require_string failure becomes the formatted argument error, a
  // std::exception becomes its own text, and any other thrown value becomes "command throwing
  // failed".
  const Case cases[] = {
      {[](const shell::Invocation& c, const shell::AppHandlePtr&) -> CommandResult {
         return CommandResult::success(shell::require_string(c, "missing"));
       },
       "invalid args `missing` for command `throwing`: command throwing missing required key missing"},
      {[](const shell::Invocation&, const shell::AppHandlePtr&) -> CommandResult {
         throw std::runtime_error("the disk is full");
       },
       "the disk is full"},
      {[](const shell::Invocation&, const shell::AppHandlePtr&) -> CommandResult { throw 7; },
       "command throwing failed"},
  };
  for (const auto& c : cases) {
    auto call = make_call("throwing");
    // run_task_command is called directly, bypassing name lookup, so the made-up name "throwing"
    // is accepted.
    run_task_command(std::move(call.invocation), std::make_shared<testing::RecordingApp>(), c.body);
    ASSERT_EQ(call.result.wait_for(std::chrono::seconds(30)), std::future_status::ready) << c.error;
    const auto r = call.result.get();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error);
  }
}

TEST(Dispatcher, TaskCommandsReplyWithTheirBodies) {
  // A path of blanks only is refused by the body with its own fixed text.
  EXPECT_EQ(invoke("open_path", {{"path", "  "}}).error, "路径为空");
  testing::TempFolder dir;
  // export_log writes beneath <executable folder>/data/logs; the rfind check below tests that the
  // returned path begins with that folder.
  test_hooks::set_executable_path(dir.path() / "vantorix");
  auto exported = invoke("export_log", {{"content", "log"}});
  test_hooks::set_executable_path(std::nullopt);
  ASSERT_TRUE(exported.ok) << exported.error;
  EXPECT_EQ(exported.value.get<std::string>().rfind((dir.path() / "data" / "logs").string(), 0), 0u);
}

// From the window's loop the relay needs no task, and answers as its task does: for a bridge
// still to start, a started one, and every argument failure.
TEST(Dispatcher, ProxyRequestFromTheLoopAnswersAsItsTask) {
  testing::BridgePackage pkg;
  // The first request starts the bridge; the rest cover a query string, a relayed 500 status, an
  // unknown path, a missing path and a mistyped body.
  const Json cases[] = {
      {{"path", "/api/dev/echo"}, {"method", "POST"}, {"body", "{}"}},  // starts the bridge
      {{"path", "/api/dev/echo?x=1"}, {"method", "PUT"}},
      {{"path", "/api/dev/status?code=500&body=boom"}, {"method", "GET"}},
      {{"path", "/x"}, {"method", "DELETE"}},
      {{"method", "GET"}},
      {{"path", "/x"}, {"method", "GET"}, {"body", 5}},
  };
  for (const auto& args : cases) {
    // The loop call runs first, so for the first case it is the one that starts the bridge.
    const CommandResult on_loop = invoke_on_loop("proxy_request", args);
    const CommandResult on_task = invoke("proxy_request", args);
    EXPECT_EQ(on_loop.ok, on_task.ok) << args;
    EXPECT_EQ(on_loop.error, on_task.error) << args;
    if (on_task.ok) {
      // The relayed values are compared as parsed JSON, not as text.
      auto a = Json::parse(on_loop.value.get<std::string>()), b = Json::parse(on_task.value.get<std::string>());
      EXPECT_EQ(a, b) << args;
    }
  }
}

TEST(Dispatcher, ProxyRequestStartsTheBridgeAndRelays) {
  testing::BridgePackage pkg;
  // A null body counts as no body, so the echo reports no content type.
  auto r = invoke("proxy_request", {{"path", "/api/dev/echo"}, {"method", "POST"}, {"body", nullptr}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(Json::parse(r.value.get<std::string>())["contentType"], nullptr);  // null body: none sent
  // After a successful relay the bridge port is known to the dispatcher.
  EXPECT_EQ(invoke("get_bridge_port").value, bridge_port());
  auto again = invoke("start_bridge");
  // A second start does not restart the bridge; it reports the port already in use.
  EXPECT_EQ(again.value, "Bridge already started on port " + std::to_string(bridge_port()));
}

}  // namespace
}  // namespace vantorix
