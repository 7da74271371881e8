// The bridge relay against a real development bridge, on both of its roads: a task that waits
// for the answer, and the window's loop that carries the request without a waiting thread.
#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>

#include "bridge/bridge_process.h"
#include "bridge/bridge_relay.h"
#include "bridge/bridge_state.h"
#include "platform/process.h"
#include "support/bridge_package.h"

namespace vantorix {
namespace {

using testing::BridgePackage;
using Json = nlohmann::json;

// The two ways a request is relayed; each parameterized test below runs once per value.
enum class Road { Task, Loop };

// Gives the instantiated tests readable names; PrintTo gives the same values short names in
// failure output.
std::string road_name(const ::testing::TestParamInfo<Road>& info) {
  return info.param == Road::Task ? "OnATask" : "OnTheLoop";
}
void PrintTo(Road road, std::ostream* out) { *out << (road == Road::Task ? "task" : "loop"); }

// Relays on the loop of GLib's default context, run here until the answer came (60 s at most).
Result<std::string> relay_on_loop(const std::string& path, const std::string& method,
                                  const std::optional<std::string>& body) {
  // Shared with the idle and answer callbacks through a raw pointer; path, method and body are
  // copied in so the callbacks need nothing else from the caller.
  struct Wait {
    // A null context puts the loop on the default context, the same one that g_idle_add and the
    // timeout below attach to.
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    // The answer can be delivered from a task thread, so it is written and read under this mutex.
    std::mutex mutex;
    std::optional<Result<std::string>> answer;
    std::string path, method;
    std::optional<std::string> body;
  } wait{.path = path, .method = method, .body = body};
  // The request is issued from inside the running loop, so the relay sees the loop's own thread.
  g_idle_add(
      [](gpointer p) {
        auto* w = static_cast<Wait*>(p);
        EXPECT_TRUE(relay_runs_on_this_thread());
        // The answer may come from a task thread (a large body, or a bridge to start first).
        proxy_request_on_loop(w->path, w->method, w->body, nullptr, [w](Result<std::string> r) {
          std::lock_guard lock(w->mutex);
          w->answer.emplace(std::move(r));
          g_main_loop_quit(w->loop);
        });
        // The idle source runs once and is then removed.
        return G_SOURCE_REMOVE;
      },
      &wait);
  // This ends the loop after 60 s if no answer came; its id is kept so it can be removed once an
  // answer wins.
  const guint limit = g_timeout_add_seconds(
      60, [](gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); return G_SOURCE_REMOVE; }, wait.loop);
  g_main_loop_run(wait.loop);
  std::lock_guard lock(wait.mutex);
  // The source is removed only when an answer arrived; if the timeout fired instead,
  // G_SOURCE_REMOVE has already removed it.
  if (wait.answer) g_source_remove(limit);
  g_main_loop_unref(wait.loop);
  // An empty answer means the timeout ended the loop.
  return wait.answer ? std::move(*wait.answer) : Result<std::string>::err("no answer within 60 s");
}

Result<std::string> relay(Road road, const std::string& path, const std::string& method,
                          const std::optional<std::string>& body) {
  // The task road blocks in proxy_request on this thread; the loop road runs a GLib loop until the
  // answer arrives.
  return road == Road::Task ? proxy_request(path, method, body) : relay_on_loop(path, method, body);
}

// A failed relay becomes {"failed": error}, so a field check shows the error instead of comparing
// against a missing field.
Json echo(Road road, const std::string& path, const std::string& method, const std::optional<std::string>& body) {
  auto reply = relay(road, path, method, body);
  if (!reply) return {{"failed", reply.error()}};
  return Json::parse(reply.value());
}

class BridgeRelay : public ::testing::TestWithParam<Road> {
 protected:
  // pkg_ is constructed with the fixture, before SetUp runs, so every test starts from a bridge of
  // that package.
  void SetUp() override { ASSERT_TRUE(ensure_bridge_started()); }
  Result<std::string> relay(const std::string& path, const std::string& method,
                            const std::optional<std::string>& body) {
    return vantorix::relay(GetParam(), path, method, body);
  }
  Json echo(const std::string& path, const std::string& method, const std::optional<std::string>& body) {
    return vantorix::echo(GetParam(), path, method, body);
  }
  // Its token is the one the echo must report as received.
  BridgePackage pkg_;
};
// Each TEST_P of BridgeRelay runs twice, as OnATask and OnTheLoop.
INSTANTIATE_TEST_SUITE_P(Roads, BridgeRelay, ::testing::Values(Road::Task, Road::Loop), road_name);

TEST_P(BridgeRelay, PathsJoinWithOneSlashAndArePercentEncoded) {
  struct Case {
    const char* path;
    const char* arrives;
  };
  // Any number of leading slashes becomes exactly one, and characters outside the URL set become
  // their UTF-8 bytes percent-encoded, for example 中 becomes %E4%B8%AD.
  const Case cases[] = {
      {"/api/dev/echo?x=1", "/api/dev/echo?x=1"},
      {"api/dev/echo?x=1", "/api/dev/echo?x=1"},
      {"///api/dev/echo?x=1", "/api/dev/echo?x=1"},
      {"/api/dev/echo?q=a b&c=中\"<>", "/api/dev/echo?q=a%20b&c=%E4%B8%AD%22%3C%3E"},
      {"/api/dev/echo?q=%20", "/api/dev/echo?q=%20"},  // what is encoded already stays as it is
  };
  for (const auto& c : cases) {
    EXPECT_EQ(echo(c.path, "GET", std::nullopt)["path"], c.arrives) << c.path;
  }
  // Path and query are encoded alike: the space becomes %20, and ü becomes its two bytes %C3%BC.
  EXPECT_EQ(bridge_url(8080, "/a b/ü?x y"), "http://127.0.0.1:8080/a%20b/%C3%BC?x%20y");
  // An empty path reaches "/" of the bridge, which has nothing there.
  auto root = relay("", "GET", std::nullopt);
  ASSERT_FALSE(root);
  // A reply that is not a success is an error of the status in brackets followed by the body text.
  EXPECT_EQ(root.error(), R"([404] {"error": "not_found: GET /"})");
}

TEST_P(BridgeRelay, MethodsAreTakenExactly) {
  EXPECT_EQ(echo("/api/dev/echo", "GET", std::nullopt)["method"], "GET");
  EXPECT_EQ(echo("/api/dev/echo", "POST", std::nullopt)["method"], "POST");
  EXPECT_EQ(echo("/api/dev/echo", "PUT", std::string("{}"))["method"], "PUT");
  // Wrong case, the empty name, DELETE and PATCH are all refused, and the message ends with the
  // method exactly as given.
  for (const char* m : {"get", "Post", "DELETE", "PATCH", ""}) {
    auto r = relay("/api/dev/echo", m, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::string("不支持的方法: ") + m);
  }
}

TEST_P(BridgeRelay, BodyAndHeaders) {
  struct Case {
    std::optional<std::string> body;
    Json content_type;
    std::string sent;
  };
  // Without a body there is no content type (null in the echo); any body, even an empty one, goes
  // as JSON, and the token header goes out in every case.
  const Case cases[] = {
      {std::nullopt, nullptr, ""},
      {std::string(""), "application/json", ""},  // an empty text is still a body
      {std::string(R"({"a":"中文"})"), "application/json", R"({"a":"中文"})"},
  };
  for (const auto& c : cases) {
    auto e = echo("/api/dev/echo", "POST", c.body);
    EXPECT_EQ(e["contentType"], c.content_type) << e.dump();
    EXPECT_EQ(e["body"], c.sent);
    EXPECT_EQ(e["token"], pkg_.token());
  }
}

TEST_P(BridgeRelay, StatusAndBodyText) {
  struct Case {
    const char* path;
    bool ok;
    std::string text;
  };
  // Only 2xx replies are successes; a 302 is not followed and, like a 500, becomes "[status]
  // body", with an empty body leaving just "[500] ".
  const Case cases[] = {
      {"/api/dev/status?code=204", true, ""},
      {"/api/dev/status?code=200&body=plain", true, "plain"},
      {"/api/dev/status?code=500", false, "[500] "},
      {"/api/dev/status?code=500&body=boom", false, "[500] boom"},
      {"/api/dev/status?code=302&body=moved", false, "[302] moved"},
      // Decoded by the charset the response names; invalid bytes replaced.
      {"/api/dev/bytes?hex=d6d0cec4&type=text/plain;%20charset=gbk", true, "中文"},
      {"/api/dev/bytes?hex=61ff62", true, "a\xEF\xBF\xBD" "b"},
      // A large body is turned into the reply off the loop, with the same result.
      {"/api/dev/bytes?hex=7a&repeat=300000", true, std::string(300000, 'z')},
  };
  for (const auto& c : cases) {
    auto r = relay(c.path, "GET", std::nullopt);
    EXPECT_EQ(r.is_ok(), c.ok) << c.path;
    // The success text or the error text is compared, so one column covers both outcomes.
    EXPECT_EQ(r ? r.value() : r.error(), c.text) << c.path;
  }
}

TEST_P(BridgeRelay, AReplyOverTheLimitFailsTheCall) {
  // The body is one byte above kRelayBodyLimit, which the message names as 128 MiB.
  const auto over = relay("/api/dev/bytes?hex=7a&repeat=" + std::to_string(kRelayBodyLimit + 1), "GET",
                                  std::nullopt);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "读取响应失败: response body over the limit of 128 MiB");
}

TEST_P(BridgeRelay, BridgeRunsWithItsPythonEnvironment) {
  auto env = echo("/api/dev/env", "GET", std::nullopt);
  // The byte-code cache sits under the system temporary folder, and the bridge must have created
  // it.
  const auto cache = std::filesystem::temp_directory_path() / "vantorix-pycache";
  EXPECT_EQ(env, Json({{"PYTHONUTF8", "1"}, {"PYTHONIOENCODING", "utf-8"}, {"PYTHONPYCACHEPREFIX", cache.string()}}));
  EXPECT_TRUE(std::filesystem::is_directory(cache));
}

TEST_P(BridgeRelay, RefusedConnectionIsARequestFailure) {
  const auto port = bridge_port();
  bridge_state().port.store(1);  // nothing listens on port 1
  auto r = relay("/api/system/info", "GET", std::nullopt);
  // The real port is restored before any assertion, so a failure here does not leave the fixture's
  // bridge unreachable for the next test.
  bridge_state().port.store(port);
  ASSERT_FALSE(r);
  // A refused connection carries the request-failure prefix rather than a status in brackets.
  EXPECT_EQ(r.error().rfind("请求失败: ", 0), 0u) << r.error();
}

TEST_F(BridgeRelay, BridgeSeesTheClientsConnectionsReused) {
  auto a = shared_http_client(bridge_client_slot(), "bridge_client_failed");
  auto b = shared_http_client(bridge_client_slot(), "bridge_client_failed");
  ASSERT_TRUE(a && b);
  // Two lookups in the same slot give one shared client, so relays reuse its connections to the
  // bridge.
  EXPECT_EQ(a.value(), b.value());
}

// Each relay starts the bridge first: the loop's road hands that to a task.
class BridgeRelayFirst : public ::testing::TestWithParam<Road> {};
// This fixture has no SetUp, so the relay itself must start the bridge.
INSTANTIATE_TEST_SUITE_P(Roads, BridgeRelayFirst, ::testing::Values(Road::Task, Road::Loop), road_name);

TEST_P(BridgeRelayFirst, EmptyTokenIsSentAsAnEmptyHeader) {
  BridgePackage pkg("empty-token");
  auto e = echo(GetParam(), "/api/dev/echo", "GET", std::nullopt);
  // An empty token is still sent, as an empty header value, and the bridge accepts it.
  EXPECT_EQ(e["token"], "") << e.dump();
}

TEST_P(BridgeRelayFirst, NoTokenNoHeader) {
  BridgePackage pkg("no-token");
  auto r = relay(GetParam(), "/api/dev/echo", "GET", std::nullopt);
  ASSERT_FALSE(r);
  // A bridge started without a token line gets no header and answers 401.
  EXPECT_EQ(r.error(), R"([401] {"error": "unauthorized"})");
}

TEST_P(BridgeRelayFirst, AFailedStartIsTheRelaysFailure) {
  // The bridge exits with code 3 before any port line; the relay hands back the start's failure,
  // and no port is kept.
  BridgePackage pkg("exit-code-only=3");
  auto r = relay(GetParam(), "/api/system/info", "GET", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("无法获取 bridge 端口。", 0), 0u) << r.error();
  EXPECT_EQ(bridge_port(), 0);
}

TEST(PostBridge, WithoutAPortSendsNothing) {
  // No bridge may have been started in this process before; with port 0 the post returns at once
  // instead of trying a connection.
  ASSERT_EQ(bridge_port(), 0);
  const auto before = std::chrono::steady_clock::now();
  post_bridge("/api/process/stop");
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(100));
}

TEST(PostBridge, GivesUpOnABridgeThatNeverAnswers) {
  BridgePackage pkg("stall");
  ASSERT_TRUE(ensure_bridge_started());
  const auto pid = testing::recorded_bridge_pid();
  ASSERT_TRUE(pid);
  // The bridge holds every request for an hour: the call comes back only by giving up.
  auto posted = std::async(std::launch::async, [] { post_bridge("/api/process/stop"); });
  // The post must come back within 60 s even though the bridge holds the request for an hour.
  ASSERT_EQ(posted.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // The bridge logs the request it holds, which shows the post reached it before the call gave up.
  EXPECT_TRUE(testing::eventually(
      [] { return last_bridge_message() == "[dev-bridge] stalling: POST /api/process/stop"; }));
  EXPECT_TRUE(platform::process_alive(static_cast<int>(*pid))) << "the bridge still holds the request";
}

}  // namespace
}  // namespace vantorix
