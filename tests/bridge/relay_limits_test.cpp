// The bridge relay's bounds against a bridge that holds its requests: the relays of a replaced
// page end, and held relays leave descriptors for the launcher's own work.
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "bridge/bridge_relay.h"
#include "bridge/bridge_state.h"
#include "bridge/run_root.h"
#include "platform/platform.h"
#include "support/bridge_http_peer.h"
#include "support/bridge_package.h"
#include "support/process_usage.h"

namespace vantorix {
namespace {

// A loopback peer standing in for a running bridge: /slow?ms=N holds a request, /status
// answers at once.
class HeldBridge {
 public:
  HeldBridge() { bridge_state().port = peer_.port(); }
  ~HeldBridge() { bridge_state().port = 0; }
  static constexpr const char* kHeld = "/slow?ms=120000";

 private:
  testing::HttpPeer peer_;
};

// Turns the window's loop (GLib's default context) until `done` holds, `seconds` at most.
bool turn_until(const std::function<bool()>& done, int seconds = 60) {
  const gint64 end = g_get_monotonic_time() + seconds * G_USEC_PER_SEC;
  while (!done() && g_get_monotonic_time() < end)
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(500);
  return done();
}

// Relays a GET on the loop and waits for its answer (which comes from a task for a large
// body); by default one the bridge answers at once.
Result<std::string> fast_relay(const std::string& path = "/status?code=200") {
  std::mutex mutex;
  std::optional<Result<std::string>> answer;
  proxy_request_on_loop(path, "GET", std::nullopt, nullptr, [&](Result<std::string> r) {
    std::lock_guard lock(mutex);
    answer.emplace(std::move(r));
  });
  const bool answered = turn_until([&] {
    std::lock_guard lock(mutex);
    return answer.has_value();
  });
  std::lock_guard lock(mutex);
  if (!answered) return Result<std::string>::err("no answer within 60 s");
  return std::move(*answer);
}

// Relays still running when their page is replaced could answer no one: they end with their
// connections, on the loop and on a task.
TEST(RelayLimits, TheRelaysOfAReplacedPageEnd) {
  HeldBridge bridge;
  // The clients of both roads are made, each with an idle connection kept.
  ASSERT_TRUE(fast_relay());
  ASSERT_TRUE(proxy_request("/status?code=200", "GET", std::nullopt));
  const std::size_t open = testing::open_descriptors();

  auto page = std::make_shared<shell::Document>();
  int answered = 0;
  for (int i = 0; i < 20; ++i)
    proxy_request_on_loop(HeldBridge::kHeld, "GET", std::nullopt, page, [&](Result<std::string>) { ++answered; });
  auto waiting = std::async(std::launch::async, [page] { return proxy_request(HeldBridge::kHeld, "GET", std::nullopt, page); });
  turn_until([] { return false; }, 1);  // the requests wait for their answers
  EXPECT_GE(testing::open_descriptors(), open + 19);  // one took the idle connection

  page->end();
  const auto task_reply = waiting.get();
  ASSERT_FALSE(task_reply);
  EXPECT_EQ(task_reply.error(), "请求失败: aborted by the receiver");
  EXPECT_TRUE(turn_until([&] { return testing::open_descriptors() <= open; }));
  EXPECT_EQ(answered, 0);
  EXPECT_EQ(relay_descriptor_budget()->used(), 0u);

  // A relay for a page that is gone already does not leave.
  proxy_request_on_loop(HeldBridge::kHeld, "GET", std::nullopt, page, [&](Result<std::string>) { ++answered; });
  EXPECT_EQ(relay_descriptor_budget()->used(), 0u);
  EXPECT_TRUE(fast_relay());
}

// The bodies in flight of all relays share one budget: a relay whose body would pass what the
// others hold fails with its text, on both roads.
TEST(RelayLimits, BodiesInFlightOfAllRelaysShareOneBudget) {
  HeldBridge bridge;
  auto others = relay_bodies_budget()->share();
  ASSERT_TRUE(others.add(kRelayBodiesInFlight - 1000));
  const std::string over = "读取响应失败: response bodies in flight over the limit of 256 MiB";
  for (const auto& reply : {proxy_request("/bytes?n=1001", "GET", std::nullopt), fast_relay("/bytes?n=1001")}) {
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), over);
  }
  EXPECT_TRUE(proxy_request("/bytes?n=1000", "GET", std::nullopt));
  others.release();
  EXPECT_TRUE(fast_relay("/bytes?n=300000"));
  EXPECT_EQ(relay_bodies_budget()->used(), 0u);
}

// Many held relays against the process's open-file limits (set in a child process: a hard
// limit once lowered stays so): a fast relay, then `held` relays are started, then export_log
// and a fast relay.
struct Outcome {
  int refused = 0;  // relays that failed at once, with the budget's text
  int other_failures = 0;
  bool fast_before_ok = false;  // a relay the bridge answers at once, before any is held
  bool export_ok = false;
  bool fast_ok = false;
};

// A hard limit of 0 keeps the process's own.
Outcome hold_relays(rlim_t soft, rlim_t hard, int held) {
  HeldBridge bridge;
  testing::BridgePackage pkg;  // export_log writes under its folder
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = soft;
  if (hard != 0) limit.rlim_max = hard;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return {};
  platform::raise_open_file_limit();  // as the launcher does at its start
  Outcome out;
  const std::string refusal = "请求失败: " + too_many_relays_error(relay_descriptor_budget()->limit());
  out.fast_before_ok = fast_relay().is_ok();
  for (int i = 0; i < held; ++i) {
    proxy_request_on_loop(HeldBridge::kHeld, "GET", std::nullopt, nullptr, [&](Result<std::string> r) {
      if (!r && r.error() == refusal) ++out.refused;
      else ++out.other_failures;
    });
  }
  turn_until([] { return false; }, 2);  // the held requests have reached the bridge
  out.export_ok = export_log("held relays").is_ok();
  out.fast_ok = fast_relay().is_ok();
  return out;
}

TEST(RelayLimits, HeldRelaysLeaveTheLauncherItsFilesUnderARaisedLimit) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max < 4096) GTEST_SKIP() << "the hard limit of open files here is " << limit.rlim_max;
  testing::expect_in_child_process([]() -> std::string {
    const auto out = hold_relays(1024, 0, 1100);
    if (out.refused || out.other_failures) return "relays failed: " + std::to_string(out.refused + out.other_failures);
    if (!out.export_ok) return "export_log failed";
    if (!out.fast_ok) return "the fast relay failed";
    return "";
  });
}

// Under any hard limit the relays get a part of it: the reserve for the rest shrinks with a
// small limit instead of taking all of it.
TEST(RelayLimits, RelaysPastTheDescriptorBudgetFailAtOnce) {
  struct Case {
    rlim_t hard;
    int budget;
  };
  for (const Case c : {Case{1024, 384}, Case{600, 225}, Case{64, 24}}) {
    SCOPED_TRACE(c.hard);
    testing::expect_in_child_process([c]() -> std::string {
      const auto out = hold_relays(c.hard, c.hard, c.budget + 16);
      const std::string text = too_many_relays_error(relay_descriptor_budget()->limit());
      if (text != "too many relays open: their connections may hold " + std::to_string(c.budget) + " file descriptors")
        return "the budget's text is " + text;
      if (!out.fast_before_ok) return "a relay failed before any was held";
      if (out.refused != 16) return "refused " + std::to_string(out.refused) + " relays";
      if (out.other_failures) return std::to_string(out.other_failures) + " relays failed otherwise";
      if (!out.export_ok) return "export_log failed";
      return "";
    });
  }
}

}  // namespace
}  // namespace vantorix
