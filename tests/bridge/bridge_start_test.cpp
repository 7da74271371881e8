// Starting real bridges: the handshake cases, exclusive starts, the bridge's end, the
// error-output relay and the tree kill.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "bridge/bridge_process.h"
#include "bridge/bridge_relay.h"
#include "bridge/bridge_state.h"
#include "bridge/run_root.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "support/bridge_package.h"
#include "support/normal_user.h"
#include "support/paths.h"

namespace vantorix {
namespace {

namespace fs = std::filesystem;
using testing::BridgePackage;
using testing::eventually;
using testing::recorded_bridge_pid;

std::string started_text() { return "Bridge started on port " + std::to_string(bridge_port()); }

nlohmann::json system_info() {
  auto reply = proxy_request("/api/system/info", "GET", std::nullopt);
  if (!reply) return {{"error", reply.error()}};
  return nlohmann::json::parse(reply.value());
}

enum class TokenIs { Given, Absent, Empty };

struct GoodStart {
  const char* mode;
  TokenIs token;
};

TEST(BridgeStart, HandshakeVariantsThatStart) {
  const GoodStart cases[] = {
      {"", TokenIs::Given},
      {"junk-lines", TokenIs::Given},          // padded "+0<port>\r" line after malformed ones
      {"token-first", TokenIs::Given},         // the early token line is skipped
      {"no-token", TokenIs::Absent},
      {"empty-token", TokenIs::Empty},
      {"stderr-flood=262144", TokenIs::Given},  // more error output than a pipe holds
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    BridgePackage pkg(c.mode);
    auto started = ensure_bridge_started();
    ASSERT_TRUE(started) << started.error();
    EXPECT_NE(bridge_port(), 0);
    EXPECT_EQ(started.value(), started_text());
    ASSERT_TRUE(recorded_bridge_pid().has_value());
    switch (c.token) {
      case TokenIs::Given: EXPECT_EQ(bridge_token(), pkg.token()); break;
      case TokenIs::Absent: EXPECT_EQ(bridge_token(), std::nullopt); break;
      case TokenIs::Empty: EXPECT_EQ(bridge_token(), ""); break;
    }
    // The bridge answers at the announced port (without a token it refuses us).
    auto info = system_info();
    if (c.token == TokenIs::Absent) {
      EXPECT_EQ(info["error"], "[401] {\"error\": \"unauthorized\"}");
    } else {
      EXPECT_EQ(info["base_path"], pkg.root().string());
    }
  }
}

TEST(BridgeStart, ErrorOutputGatheredDuringTheHandshakeIsRelayedAfterwards) {
  BridgePackage pkg("stderr-flood=262144");
  ASSERT_TRUE(ensure_bridge_started());
  EXPECT_TRUE(eventually([] { return last_bridge_message() == "flood done"; }));
}

TEST(BridgeStart, ErrorOutputKeptDuringTheHandshakeStartsWithAWholeLine) {
  // What is dropped of a long error output must not leave half a character behind, which
  // would end the relay of the bridge's error output at its first line.
  BridgePackage pkg("", testing::bridge_fixture("wide_error_flood_bridge.py"));
  ASSERT_TRUE(ensure_bridge_started());
  EXPECT_TRUE(eventually([] { return last_bridge_message() == "after the handshake"; }));
}

struct FailedStart {
  const char* mode;
  const char* fixture;  // empty: the development bridge
  std::string (*expected)(const BridgePackage&);
};

// The process ids a fixture noted in the package's pid file.
std::vector<int> noted_pids(const BridgePackage& pkg) {
  std::vector<int> pids;
  std::ifstream in(pkg.root() / "tree.pids");
  for (int p; in >> p;) pids.push_back(p);
  return pids;
}

std::string no_port(const BridgePackage& pkg, const std::string& exit, const std::string& err) {
  return "无法获取 bridge 端口。python=" + pkg.python() + " bridge=" + pkg.script().string() + " exit=" + exit + " stderr=" + err;
}

TEST(BridgeStart, HandshakeFailures) {
  test_hooks::set_handshake_limit(std::chrono::milliseconds(6000));
  const FailedStart cases[] = {
      {"exit-before-port", "",
       [](const BridgePackage& p) { return no_port(p, "Some(2)", "bridge failed before start: missing module"); }},
      {"exit-code-only=7", "", [](const BridgePackage& p) { return no_port(p, "Some(7)", ""); }},
      // Neither a port line nor an end within the limit: ended, no exit code.
      {"hang", "", [](const BridgePackage& p) { return no_port(p, "None", "bridge hangs before its handshake"); }},
      // Output closed while the bridge keeps running with its error output open.
      {"", "closed_output_bridge.py", [](const BridgePackage& p) { return no_port(p, "None", "closing my output"); }},
      // Output that never stops and holds no port line: ended at the limit all the same.
      {"", "chatter_bridge.py", [](const BridgePackage& p) { return no_port(p, "None", "chattering"); }},
      {"", "invalid_utf8_bridge.py",
       [](const BridgePackage&) { return std::string("读取 bridge 输出失败: stream did not contain valid UTF-8"); }},
      {"", "invalid_token_bridge.py",
       [](const BridgePackage&) { return std::string("读取 bridge token 失败: stream did not contain valid UTF-8"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + c.fixture);
    BridgePackage pkg(c.mode, *c.fixture ? testing::bridge_fixture(c.fixture) : testing::dev_bridge_script());
    const auto before = std::chrono::steady_clock::now();
    auto started = ensure_bridge_started();
    ASSERT_FALSE(started);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(20));
    EXPECT_EQ(started.error(), c.expected(pkg));
    EXPECT_EQ(last_bridge_message(), started.error());
    // A failed start leaves no bridge behind, recorded or not.
    EXPECT_EQ(bridge_port(), 0);
    EXPECT_FALSE(recorded_bridge_pid());
    for (int p : noted_pids(pkg)) EXPECT_FALSE(platform::process_alive(p)) << p;
  }
  test_hooks::set_handshake_limit(std::chrono::seconds(30));
}

TEST(BridgeStart, OutputWithoutALineFeedEndsAtTheLimitWithItsWholeTree) {
  // One endless line from several writers: the reader must neither keep it all nor stay
  // inside one read past the limit.
  const auto limit = std::chrono::milliseconds(3000);
  test_hooks::set_handshake_limit(limit);
  BridgePackage pkg("no-line-feed", testing::bridge_fixture("chatter_bridge.py"));
  const auto before = std::chrono::steady_clock::now();
  auto started = ensure_bridge_started();
  const auto took = std::chrono::steady_clock::now() - before;
  test_hooks::set_handshake_limit(std::chrono::seconds(30));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), no_port(pkg, "None", "chattering"));
  EXPECT_LT(took, limit + std::chrono::seconds(3));
  EXPECT_FALSE(recorded_bridge_pid());
  std::vector<int> tree;
  std::ifstream in(pkg.root() / "chatter.pids");
  for (int p; in >> p;) tree.push_back(p);
  ASSERT_EQ(tree.size(), 4u);
  for (int p : tree) EXPECT_FALSE(platform::process_alive(p)) << p;
}

TEST(BridgeStart, NoTokenLineWithinTheLimitEndsTheWaitForTheToken) {
  struct Case {
    const char* mode;
    const char* fixture;
  };
  const Case cases[] = {
      {"", "silent_after_port_bridge.py"},
      {"after-port", "chatter_bridge.py"},  // lines without end, none of them a token line
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    test_hooks::set_handshake_limit(std::chrono::milliseconds(6000));
    BridgePackage pkg(c.mode, testing::bridge_fixture(c.fixture));
    const auto before = std::chrono::steady_clock::now();
    auto started = ensure_bridge_started();
    test_hooks::set_handshake_limit(std::chrono::seconds(30));
    ASSERT_TRUE(started) << started.error();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(20));
    EXPECT_EQ(started.value(), started_text());
    EXPECT_NE(bridge_port(), 0);
    EXPECT_EQ(bridge_token(), std::nullopt);
  }
}

TEST(BridgeStart, PortZeroIsAcceptedButLeavesNoBridgeToRelayTo) {
  BridgePackage pkg("", testing::bridge_fixture("zero_port_bridge.py"));
  const auto before = std::chrono::steady_clock::now();
  auto started = ensure_bridge_started();
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started.value(), "Bridge started on port 0");
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(4));  // no port wait
  EXPECT_EQ(bridge_token(), "zero");
  const auto pid = recorded_bridge_pid();
  ASSERT_TRUE(pid);
  // The bridge still runs: neither the relay nor another start spawns a second one.
  auto relayed = proxy_request("/api/system/info", "GET", std::nullopt);
  ASSERT_FALSE(relayed);
  EXPECT_EQ(relayed.error(), "Bridge 未启动");
  EXPECT_EQ(ensure_bridge_started().value(), "Bridge already started on port 0");
  EXPECT_EQ(recorded_bridge_pid(), pid);
}

TEST(BridgeStart, ScriptAndProcessStartFailures) {
  testing::TempFolder empty;
  test_hooks::set_executable_path(empty.path() / "vantorix");
  // No candidate: the current folder's python/bridge.py, which does not exist either.
  const fs::path fallback = fs::current_path() / "python" / "bridge.py";
  ASSERT_FALSE(fs::exists(fallback));
  auto missing = ensure_bridge_started();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "bridge.py 未找到: " + fallback.string());
  EXPECT_EQ(last_bridge_message(), missing.error());

  // An interpreter beside the script that cannot be executed.
  fs::create_directories(empty.path() / "python");
  std::ofstream(empty.path() / "python" / "bridge.py") << "print('never')\n";
  std::ofstream(empty.path() / "python" / "python3") << "not a program\n";
  auto broken = ensure_bridge_started();
  ASSERT_FALSE(broken);
  const fs::path dir = empty.path() / "python";
  EXPECT_EQ(broken.error(), "启动 Python bridge 失败: python=" + (dir / "python3").string() +
                                " bridge=" + (dir / "bridge.py").string() + " error=Permission denied (os error 13)");
  EXPECT_EQ(bridge_port(), 0);
  test_hooks::set_executable_path(std::nullopt);
}

TEST(BridgeStart, ConcurrentStartsStartOneBridge) {
  BridgePackage pkg;
  auto first = std::async(std::launch::async, [] { return ensure_bridge_started(); });
  auto second = std::async(std::launch::async, [] { return ensure_bridge_started(); });
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a && b);
  const std::string port = std::to_string(bridge_port());
  const std::multiset<std::string> replies{a.value(), b.value()};
  EXPECT_EQ(replies, (std::multiset<std::string>{"Bridge started on port " + port,
                                                  "Bridge already started on port " + port}));
  EXPECT_EQ(ensure_bridge_started().value(), "Bridge already started on port " + port);
}

TEST(BridgeStart, BridgeEndClearsStateAndTheNextRelayStartsAnother) {
  BridgePackage pkg("stderr-lines");
  ASSERT_TRUE(ensure_bridge_started());
  const auto first_pid = recorded_bridge_pid();
  ASSERT_TRUE(first_pid);
  ASSERT_TRUE(eventually([] { return last_bridge_message() == "dev bridge ready"; }));

  ::kill(static_cast<pid_t>(*first_pid), SIGKILL);
  ASSERT_TRUE(eventually([] { return bridge_port() == 0 && !recorded_bridge_pid(); }));
  EXPECT_EQ(bridge_token(), std::nullopt);
  EXPECT_EQ(last_bridge_message(), "dev bridge ready");  // outlives the bridge

  auto info = system_info();
  EXPECT_EQ(info["base_path"], pkg.root().string()) << info.dump();
  EXPECT_NE(bridge_port(), 0);
  ASSERT_TRUE(recorded_bridge_pid());
  EXPECT_NE(*recorded_bridge_pid(), *first_pid);
}

TEST(BridgeStart, ErrorOutputLinesBecomeTheLastMessage) {
  BridgePackage pkg;
  ASSERT_TRUE(ensure_bridge_started());
  ASSERT_TRUE(proxy_request("/api/dev/stderr", "POST", std::string("  spaced line \t")));
  EXPECT_TRUE(eventually([] { return last_bridge_message() == "spaced line"; }));
  ASSERT_TRUE(proxy_request("/api/dev/stderr", "POST", std::string("")));
  EXPECT_TRUE(eventually([] { return last_bridge_message() == ""; }));
}

TEST(BridgeStart, AnErrorLineThatIsNotUtf8EndsTheRelayButNotTheBridge) {
  BridgePackage pkg("", testing::bridge_fixture("invalid_utf8_error_bridge.py"));
  ASSERT_TRUE(ensure_bridge_started());
  const auto pid = recorded_bridge_pid();
  ASSERT_TRUE(pid);
  // The bridge goes on writing error lines after the bad one and only then notes that it
  // is still alive: with its error pipe closed it would have died of the writes.
  EXPECT_TRUE(eventually([&] { return fs::exists(pkg.root() / "survived"); }));
  EXPECT_TRUE(platform::process_alive(static_cast<int>(*pid)));
  EXPECT_EQ(recorded_bridge_pid(), pid);
  EXPECT_EQ(last_bridge_message(), "last good line");
}

TEST(BridgeStart, OutputAfterTheHandshakeDoesNotKillTheBridge) {
  BridgePackage pkg("stdout-after-handshake");
  ASSERT_TRUE(ensure_bridge_started());
  const auto pid = recorded_bridge_pid();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(recorded_bridge_pid(), pid);
  EXPECT_TRUE(platform::process_alive(static_cast<int>(*pid)));
  EXPECT_EQ(system_info()["base_path"], pkg.root().string());
}

TEST(BridgeStart, TreeKillEndsEveryProcessOfTheTree) {
  BridgePackage pkg("grandchild");
  ASSERT_TRUE(ensure_bridge_started());
  const fs::path pid_file = pkg.root() / "tree.pids";
  ASSERT_TRUE(eventually([&] { return fs::exists(pid_file) && fs::file_size(pid_file) > 0; }));
  std::vector<int> tree;
  std::ifstream in(pid_file);
  for (int p; in >> p;) tree.push_back(p);
  ASSERT_EQ(tree.size(), 4u);  // bridge, child, child in its own session, its child
  EXPECT_EQ(static_cast<std::uint32_t>(tree[0]), *recorded_bridge_pid());
  for (int p : tree) EXPECT_TRUE(platform::process_alive(p)) << p;

  kill_bridge_tree();
  for (int p : tree) EXPECT_FALSE(platform::process_alive(p)) << p;
  EXPECT_EQ(bridge_port(), 0);
  EXPECT_FALSE(recorded_bridge_pid());
  EXPECT_EQ(bridge_token(), std::nullopt);
}

TEST(BridgeStart, TreeKillEndsAServiceThatDetachedFromTheBridge) {
  BridgePackage pkg("", testing::bridge_fixture("detaching_bridge.py"));
  ASSERT_TRUE(ensure_bridge_started());
  const auto tree = noted_pids(pkg);
  ASSERT_EQ(tree.size(), 2u);  // the bridge and its service
  EXPECT_EQ(static_cast<std::uint32_t>(tree[0]), *recorded_bridge_pid());
  ASSERT_TRUE(platform::process_alive(tree[1]));
  const auto below = platform::descendants_of(tree[0]);
  EXPECT_EQ(std::count(below.begin(), below.end(), tree[1]), 0) << "the service is no longer below the bridge";

  kill_bridge_tree();
  EXPECT_FALSE(platform::process_alive(tree[0]));
  EXPECT_FALSE(platform::process_alive(tree[1]));
}

TEST(BridgeStart, TheEndOfTheBridgeEndsWhatItLeftRunning) {
  BridgePackage pkg("", testing::bridge_fixture("detaching_bridge.py"));
  ASSERT_TRUE(ensure_bridge_started());
  const auto tree = noted_pids(pkg);
  ASSERT_EQ(tree.size(), 2u);
  ::kill(tree[0], SIGKILL);
  EXPECT_TRUE(eventually([] { return !recorded_bridge_pid(); }));
  EXPECT_FALSE(platform::process_alive(tree[1]));
}

TEST(BridgeStart, StartsWaitingWhenStartsCloseStartNoBridge) {
  // The first start holds the start lock while it waits for a port line; the second waits
  // for the lock. Starts close and the tree is ended meanwhile, as the shutdown does: the
  // waiting start must not spawn a bridge after that.
  test_hooks::set_handshake_limit(std::chrono::seconds(20));
  BridgePackage pkg("late-port", testing::bridge_fixture("silent_after_port_bridge.py"));
  auto first = std::async(std::launch::async, [] { return ensure_bridge_started(); });
  ASSERT_TRUE(eventually([&] { return noted_pids(pkg).size() == 1; }));  // the first bridge runs
  auto second = std::async(std::launch::async, [] { return ensure_bridge_started(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // lets the second reach the lock

  close_bridge_starts();
  kill_bridge_tree();
  auto started = first.get();
  auto waited = second.get();
  auto later = ensure_bridge_started();
  test_hooks::set_handshake_limit(std::chrono::seconds(30));
  test_hooks::reopen_bridge_starts();

  ASSERT_FALSE(started);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error(), started.error());  // the waiting start shares the first one's outcome
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), "应用正在退出，Bridge 不再启动");
  EXPECT_TRUE(eventually([] { return !recorded_bridge_pid(); }));
  const auto spawned = noted_pids(pkg);
  ASSERT_EQ(spawned.size(), 1u);
  EXPECT_FALSE(platform::process_alive(spawned[0]));
}

TEST(BridgeStart, CallsWaitingOnAStartThatFailsShareItsOutcome) {
  // The bridge notes its id and then stays silent past the handshake limit. Calls that come
  // while it is being started get its failure; none of them starts a bridge of its own.
  test_hooks::set_handshake_limit(std::chrono::seconds(3));
  BridgePackage pkg("late-port", testing::bridge_fixture("silent_after_port_bridge.py"));
  const auto relay = [] { return proxy_request("/api/system/info", "GET", std::nullopt); };
  auto first = std::async(std::launch::async, relay);
  ASSERT_TRUE(eventually([&] { return noted_pids(pkg).size() == 1; }));
  std::vector<std::future<Result<std::string>>> waiting;
  for (int i = 0; i < 20; ++i) waiting.push_back(std::async(std::launch::async, relay));
  const auto failed = first.get();
  std::vector<Result<std::string>> answers;
  for (auto& w : waiting) answers.push_back(w.get());
  test_hooks::set_handshake_limit(std::chrono::seconds(30));

  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), no_port(pkg, "None", ""));
  for (const auto& a : answers) {
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error(), failed.error());
  }
  EXPECT_EQ(noted_pids(pkg).size(), 1u) << "one bridge for the first call and all that waited on it";
  EXPECT_EQ(bridge_port(), 0);
  EXPECT_FALSE(recorded_bridge_pid());
}

TEST(BridgeStart, ARelayDuringTheHandshakeWaitsForTheToken) {
  // The bridge has printed its port line and holds its token line back: a relay in that
  // instant must not go out without the token.
  BridgePackage pkg("", testing::bridge_fixture("held_token_bridge.py"));
  auto start = std::async(std::launch::async, [] { return ensure_bridge_started(); });
  ASSERT_TRUE(eventually([&] { return fs::exists(pkg.root() / "port-sent"); }));
  auto relay = std::async(std::launch::async, [] { return proxy_request("/token", "GET", std::nullopt); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // time to read the port line
  EXPECT_EQ(bridge_port(), 0) << "the port is not known before the token";
  std::ofstream(pkg.root() / "release").close();

  auto started = start.get();
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(bridge_token(), "held");
  auto relayed = relay.get();
  ASSERT_TRUE(relayed) << relayed.error();
  EXPECT_EQ(relayed.value(), R"({"token": "held"})");
}

TEST(BridgeStart, ABridgeThatDoesNotWatchItsParentEndsWithAKilledLauncher) {
  // A launcher (a child process of the test) starts a bridge that detaches a service and
  // never looks at its parent, notes their ids and is killed without its shutdown. The
  // bridge ends with it; the next launcher's start ends the service it left.
  const char* inherited = std::getenv("VANTORIX_TEST_LAUNCHER_REPORT");
  std::optional<testing::TempFolder> dir;
  std::string report;
  if (inherited) {
    report = inherited;
  } else {
    dir.emplace();
    report = (dir->path() / "report").string();
    ::setenv("VANTORIX_TEST_LAUNCHER_REPORT", report.c_str(), 1);
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // The death test's own pipe stays with this process: a bridge that outlived it
        // must not keep the test waiting.
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        BridgePackage pkg("", testing::bridge_fixture("detaching_bridge.py"));
        if (ensure_bridge_started()) {
          {
            std::ofstream out(report + ".part");
            out << pkg.root().string() << "\n";
            for (int p : noted_pids(pkg)) out << p << "\n";
          }
          fs::rename(report + ".part", report);
        }
        ::raise(SIGKILL);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  ::unsetenv("VANTORIX_TEST_LAUNCHER_REPORT");

  std::ifstream in(report);
  std::string root;
  std::getline(in, root);
  std::vector<int> tree;
  for (int p; in >> p;) tree.push_back(p);
  ASSERT_EQ(tree.size(), 2u) << "the launcher started its bridge";  // the bridge and its service
  EXPECT_TRUE(eventually([&] { return !platform::process_alive(tree[0]); })) << "the bridge outlived its launcher";
  platform::end_trees_of_ended_launchers();
  EXPECT_FALSE(platform::process_alive(tree[1]));
  std::error_code ec;
  fs::remove_all(root, ec);
}

// Another user who makes the byte-code cache's folder in a shared temporary folder first, or
// the folder that would be this user's there, and leaves a compiled standard module in it,
// gets nothing run: the bridge keeps its cache where only this user can write.
TEST(BridgeStart, ByteCodeAnotherUserLeftInASharedTemporaryFolderDoesNotRun) {
  const std::string own = "vantorix-" + std::to_string(::geteuid());
  struct Case {
    std::string planted;        // the cache folder the other user made, in the shared folder
    bool own_name_taken;        // whether that took the name of this user's folder
  };
  const Case cases[] = {{"vantorix-pycache", false}, {own + "/vantorix-pycache", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.planted);
    const testing::SharedTempFolder shared;
    const testing::TempFolder cache_home("vantorix-cache");
    BridgePackage pkg;
    const fs::path mark = pkg.root() / "planted-ran";
    const fs::path made_code = pkg.root() / "secrets.pyc";
    const auto made = platform::run_captured(
        pkg.python(), {testing::bridge_fixture("plant_byte_code.py").string(), "secrets",
                       (shared.path() / c.planted).string(), made_code.string(), mark.string()});
    ASSERT_TRUE(made && made->exit_code == 0) << (made ? made->err : "python did not start");
    const fs::path target = made->out.substr(0, made->out.find('\n'));
    std::ifstream in(made_code, std::ios::binary);
    const std::string byte_code{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};

    const auto run = shared.as_another_user([&]() -> std::string {
      ::umask(022);
      std::error_code ec;
      fs::create_directories(target.parent_path(), ec);
      if (ec) return "cannot make " + target.parent_path().string() + ": " + ec.message();
      std::ofstream(target, std::ios::binary) << byte_code;
      return fs::file_size(target, ec) == byte_code.size() ? "" : "cannot write " + target.string();
    });
    if (!run.skipped.empty()) GTEST_SKIP() << run.skipped;
    ASSERT_EQ(run.failure, "");

    nlohmann::json env;
    {
      testing::ScopedEnv tmpdir("TMPDIR", shared.path().string());
      testing::ScopedEnv cache("XDG_CACHE_HOME", cache_home.path().string());
      auto started = ensure_bridge_started();
      ASSERT_TRUE(started) << started.error();
      auto reply = proxy_request("/api/dev/env", "GET", std::nullopt);
      ASSERT_TRUE(reply) << reply.error();
      env = nlohmann::json::parse(reply.value());
    }
    EXPECT_FALSE(fs::exists(mark)) << "planted byte-code ran";
    const fs::path private_folder = c.own_name_taken ? cache_home.path() / "vantorix" : shared.path() / own;
    EXPECT_EQ(env["PYTHONPYCACHEPREFIX"], (private_folder / "vantorix-pycache").string());
  }
}

TEST(BridgeStart, TreeKillWithoutABridgeDoesNothing) {
  ASSERT_FALSE(recorded_bridge_pid());
  const auto before = std::chrono::steady_clock::now();
  kill_bridge_tree();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(100));
}

}  // namespace
}  // namespace vantorix
