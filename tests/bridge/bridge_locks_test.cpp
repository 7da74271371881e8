// A holder that leaves one of the bridge locks by a fault breaks it for good. Each case runs
// in a child process of its own, since a broken mark is never cleared.
#include <gtest/gtest.h>

#include <stdexcept>

#include "bridge/bridge_process.h"
#include "bridge/bridge_relay.h"
#include "bridge/bridge_state.h"
#include "bridge/run_root.h"
#include "bridge/startup_report.h"
#include "support/bridge_package.h"

namespace vantorix {
namespace {

// The guard is still alive when the exception leaves its scope, so the lock is left during
// unwinding; the catch keeps the throw from reaching the test, leaving only the lock's state
// behind.
template <class Lock>
void fail_inside(Lock& lock) {
  try {
    auto guard = lock.lock();
    throw std::runtime_error("fault while holding the lock");
  } catch (const std::runtime_error&) {
  }
}

TEST(BrokenLocks, TokenLock) {
  // The lambda returns an empty string when every check held, otherwise a text naming what went
  // wrong.
  testing::expect_in_child_process([]() -> std::string {
    fail_inside(bridge_state().token);
    testing::BridgePackage pkg;
    // The start itself must still succeed with the token lock broken; only the token is lost.
    auto started = ensure_bridge_started();
    if (!started) return "start failed: " + started.error();
    if (bridge_token()) return "a token was written or read";
    // Without a usable token the relay sends no token header.
    auto r = proxy_request("/api/dev/echo", "GET", std::nullopt);
    if (r || r.error() != R"([401] {"error": "unauthorized"})") return "relay: " + (r ? r.value() : r.error());
    return "";
  });
}

TEST(BrokenLocks, ProcessIdLock) {
  testing::expect_in_child_process([]() -> std::string {
    {
      // The id and port are set while the lock still works, so the later calls would have state to
      // clear if they could reach it.
      auto guard = bridge_state().process.lock();
      guard->process_id = 77;
    }
    bridge_state().port.store(4242);
    fail_inside(bridge_state().process);
    // Even with the matching id 77, the broken process lock keeps this call from touching the
    // port.
    clear_bridge_state(77);
    if (bridge_port() != 4242) return "clear_bridge_state changed the port";
    kill_bridge_tree();  // must do nothing (and not hang)
    if (bridge_port() != 4242) return "kill_bridge_tree cleared the state";
    return "";
  });
}

TEST(BrokenLocks, MessageLock) {
  testing::expect_in_child_process([]() -> std::string {
    record_bridge_error("before");
    // A message recorded before the break must become unreadable, and the one recorded after must
    // not be stored either.
    fail_inside(bridge_state().last_message);
    record_bridge_error("after");
    if (last_bridge_message()) return "a message is still readable";
    testing::TempFolder dir;
    // With an empty folder as the executable's place the report still builds, and its last check
    // must fall back to the fixed text it uses when no message can be read.
    test_hooks::set_executable_path(dir.path() / "vantorix");
    auto report = bridge_startup_report();
    if (!report) return report.error();
    const auto detail = report.value()["checks"].back()["detail"].get<std::string>();
    if (detail.rfind("暂无", 0) != 0) return "detail: " + detail;
    return "";
  });
}

TEST(BrokenLocks, StartLock) {
  testing::expect_in_child_process([]() -> std::string {
    // While no port is known, a broken start lock fails both the start and the relay with the same
    // text, and that failure is not stored as the last message.
    fail_inside(bridge_start_lock());
    auto r = ensure_bridge_started();
    if (r || r.error() != "Bridge 启动锁已损坏") return "with no port: " + (r ? r.value() : r.error());
    if (last_bridge_message()) return "the failure was stored";
    auto relayed = proxy_request("/api/system/info", "GET", std::nullopt);
    if (relayed || relayed.error() != "Bridge 启动锁已损坏") return "relay: " + (relayed ? relayed.value() : relayed.error());
    // Once a port is known, the already-started reply comes back without the broken lock being
    // needed.
    bridge_state().port.store(5151);
    auto known = ensure_bridge_started();
    if (!known || known.value() != "Bridge already started on port 5151") return "with a port: " + known.error();
    return "";
  });
}

}  // namespace
}  // namespace vantorix
