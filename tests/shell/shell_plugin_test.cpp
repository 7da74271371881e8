/*
 * Tests the shell plug-in that runs helper programs for the page. helper_process_spec checks a
 * request against a scope callback and an environment rule and builds the process spec.
 * ShellPlugin handles execute, spawn, kill and open: it answers through the Invocation's Reply and
 * streams a spawned child's output to a channel callback along with a delivery token. HeldChannel
 * keeps those tokens to model a page that does not take its messages. Other tests run kills whose
 * environment reads are held, end a helper with its page's Document, and run a login helper under
 * the launcher's own command scope.
 */
#include "shell/shell_plugin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <charconv>
#include <functional>
#include <future>
#include <mutex>

#include "context/shell_scope.h"
#include "platform/process.h"
#include "support/bridge_package.h"
#include "support/detached_service.h"
#include "support/paths.h"
#include "support/stuck_environs.h"

namespace vantorix::shell {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// A scope of two helpers; "execute" knows both, "spawn" only the first.
Result<ShellCommandEntry> match(std::string_view method, const std::string& program,
                                const std::vector<std::string>& args) {
  // helper-check is listed for both methods. The next line adds helper-onboard only for execute,
  // so a spawn of helper-onboard reaches the not-allowed error below.
  std::vector<ShellCommandEntry> scope = {{"helper-check", "node", {"scripts/helper.mjs", "check"}}};
  if (method == "execute") scope.push_back({"helper-onboard", "node", {"scripts/helper.mjs", "onboard"}});
  for (const auto& e : scope) {
    if (e.name != program) continue;
    // A listed name with different arguments is refused at once, with no further search. For
    // example, {"scripts/helper.mjs","check","x"} fails with "arguments not allowed:
    // helper-check".
    if (e.args != args) return Result<ShellCommandEntry>::err("arguments not allowed: " + program);
    return Result<ShellCommandEntry>::ok(e);
  }
  return Result<ShellCommandEntry>::err("program not allowed on the configured shell scope: " + program);
}

bool web_or_mail(std::string_view address) {
  return address.rfind("http://", 0) == 0 || address.rfind("mailto:", 0) == 0;
}

// A call whose reply lands in a future.
struct Call {
  Invocation invocation;
  // The promise sits behind a shared_ptr, so the Reply lambda keeps reaching it after the Call is
  // moved. This matters when a vector<Call> grows.
  std::shared_ptr<std::promise<CommandResult>> result = std::make_shared<std::promise<CommandResult>>();

  Call(std::string name, Json args) {
    invocation.name = std::move(name);
    invocation.args = std::move(args);
    // The lambda copies the pointer rather than capturing this, so it stays valid wherever the
    // Call ends up.
    auto r = result;
    invocation.reply = Reply([r](CommandResult c) { r->set_value(std::move(c)); });
  }
  CommandResult get(std::chrono::seconds limit = 10s) {
    // A promise hands out its future only once, so get may be called once per Call. For that
    // reason the kill test takes its futures directly and never calls get.
    auto f = result->get_future();
    // A reply that never comes turns into a failure reading "no reply", so the test fails instead
    // of blocking.
    if (f.wait_for(limit) != std::future_status::ready) return CommandResult::failure("no reply");
    return f.get();
  }
};

Json helper_args(std::string program, std::vector<std::string> args, Json options = Json::object()) {
  Json j = Json::object();
  j["program"] = std::move(program);
  j["args"] = std::move(args);
  j["options"] = std::move(options);
  return j;
}

TEST(ShellPluginScope, HelperSpecRefusals) {
  const std::string here = std::filesystem::temp_directory_path().string();
  struct Case {
    const char* what;
    std::string method;
    Json args;
    std::string error;  // empty: accepted
  };
  const std::vector<std::string> check = {"scripts/helper.mjs", "check"};
  for (const auto& c : std::vector<Case>{
           {"listed name with its fixed arguments", "spawn", helper_args("helper-check", check), ""},
           {"name not on the method's list", "spawn",
            helper_args("helper-onboard", {"scripts/helper.mjs", "onboard"}),
            "program not allowed on the configured shell scope: helper-onboard"},
           {"changed argument", "execute", helper_args("helper-check", {"scripts/helper.mjs", "--eval=x"}),
            "arguments not allowed: helper-check"},
           {"extra argument", "execute", helper_args("helper-check", {"scripts/helper.mjs", "check", "x"}),
            "arguments not allowed: helper-check"},
           {"working folder that does not exist", "execute",
            helper_args("helper-check", check, {{"cwd", here + "/no-such-folder"}}),
            "working folder not found: " + here + "/no-such-folder"},
           {"allowed environment", "execute",
            helper_args("helper-check", check,
                        {{"env",
                          {{"PATH", "/x"}, {"Path", "/x"}, {"VANTORIX_HOME", "/h"}, {"NO_COLOR", "1"},
                           {"HTTPS_PROXY", "http://127.0.0.1:7890"}, {"all_proxy", "http://127.0.0.1:7890"}}},
                         {"cwd", here},
                         {"encoding", "utf-8"}}),
            ""},
           {"loader variable", "execute", helper_args("helper-check", check, {{"env", {{"LD_PRELOAD", "/x.so"}}}}),
            "environment variable not allowed on the configured shell scope: LD_PRELOAD"},
           {"runtime options", "execute", helper_args("helper-check", check, {{"env", {{"NODE_OPTIONS", "-r x"}}}}),
            "environment variable not allowed on the configured shell scope: NODE_OPTIONS"},
           {"bare prefix", "execute", helper_args("helper-check", check, {{"env", {{"VANTORIX_", "x"}}}}),
            "environment variable not allowed on the configured shell scope: VANTORIX_"},
       }) {
    // The Reply stays empty because helper_process_spec only builds or refuses a spec; nothing is
    // answered here.
    Invocation call{"plugin:shell|" + c.method, c.args, {}};
    auto spec = helper_process_spec(call, c.method, match);
    if (c.error.empty()) {
      ASSERT_TRUE(spec) << c.what << ": " << spec.error();
      EXPECT_EQ(spec.value().program, "node") << c.what;
      EXPECT_EQ(spec.value().args, check) << c.what;
    } else {
      ASSERT_FALSE(spec) << c.what;
      EXPECT_EQ(spec.error(), c.error) << c.what;
    }
  }
}

TEST(ShellPluginScope, MistypedArgumentsNameCommandAndKey) {
  // program is a number, so building the spec throws ArgumentError rather than returning an error
  // result. The message names both the key and the command.
  Invocation call{"plugin:shell|execute", {{"program", 3}}, {}};
  try {
    (void)helper_process_spec(call, "execute", match);
    FAIL() << "no error";
  } catch (const ArgumentError& e) {
    EXPECT_THAT(e.what(), HasSubstr("`program`"));
    EXPECT_THAT(e.what(), HasSubstr("plugin:shell|execute"));
  }
}

struct PluginFixture : ::testing::Test {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Json> channel;
  std::vector<std::string> opened;
  // The four callbacks are the command scope, the open rule, the channel sink and the opener. This
  // sink drops the delivery token at once, so every message counts as taken.
  std::shared_ptr<ShellPlugin> plugin = std::make_shared<ShellPlugin>(
      [](std::string_view method, const std::string& program, const std::vector<std::string>& args) {
        // The fixture "node" found through the page's PATH.
        auto entry = match(method, program, args);
        return entry;
      },
      web_or_mail,
      [this](std::uint64_t id, Json m, std::shared_ptr<void>, std::shared_ptr<const Document>) {
        std::lock_guard lock(mutex);
        // Each message is tagged with its channel id so tests can check which channel the plug-in
        // used.
        m["channel"] = id;
        channel.push_back(std::move(m));
        cv.notify_all();
      },
      [this](const std::string& address) {
        opened.push_back(address);
        return Result<Unit>::ok({});
      });

  // The fixture bin folder comes first, so the child's own search finds the fixture "node" before
  // any system one.
  Json env() { return {{"env", {{"PATH", testing::fixture("shell/bin").string() + ":/usr/bin:/bin"}}}}; }
};

TEST_F(PluginFixture, ExecuteAnswersCodeSignalAndOutput) {
  Call call("plugin:shell|execute", helper_args("helper-check", {"scripts/helper.mjs", "check"}, env()));
  // handle returning true only means the command was taken; the answer arrives later through the
  // future.
  ASSERT_TRUE(plugin->handle("execute", call.invocation));
  auto r = call.get();
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["code"], 0);
  EXPECT_TRUE(r.value["signal"].is_null());
  EXPECT_THAT(r.value["stdout"].get<std::string>(), HasSubstr("arg=scripts/helper.mjs\narg=check\n"));
  EXPECT_EQ(r.value["stderr"], "");
  std::vector<std::string> keys;
  for (auto it = r.value.begin(); it != r.value.end(); ++it) keys.push_back(it.key());
  // The reply's keys must appear in exactly this order, with stdout before stderr.
  EXPECT_EQ(keys, (std::vector<std::string>{"code", "signal", "stdout", "stderr"}));
}

TEST_F(PluginFixture, SpawnAnswersThePidBeforeItsOutputOnTheChannel) {
  Call call("plugin:shell|spawn", helper_args("helper-check", {"scripts/helper.mjs", "check"}, env()));
  // onEvent chooses channel 7, which every message of this child carries; the check appears below.
  call.invocation.args["onEvent"] = 7;
  ASSERT_TRUE(plugin->handle("spawn", call.invocation));
  auto r = call.get();
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.value.is_number_unsigned());
  std::unique_lock lock(mutex);
  // Terminated is the last message of a child, so waiting for it means the whole output is
  // present.
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return !channel.empty() && channel.back()["event"] == "Terminated"; }));
  EXPECT_EQ(channel.front()["event"], "Stdout");
  EXPECT_EQ(channel.front()["payload"], "arg=scripts/helper.mjs\n");
  EXPECT_EQ(channel.front()["channel"], 7);
  EXPECT_EQ(channel.back()["payload"], Json::parse(R"({"code":0,"signal":null})"));
}

TEST_F(PluginFixture, StartFailureIsAnErrorText) {
  Call call("plugin:shell|execute",
            helper_args("helper-check", {"scripts/helper.mjs", "check"}, {{"env", {{"PATH", "/nonexistent"}}}}));
  plugin->handle("execute", call.invocation);
  auto r = call.get();
  ASSERT_FALSE(r.ok);
  // A program that cannot be found becomes an error text, never an exit code in a successful
  // reply.
  EXPECT_EQ(r.error, "failed to start node: program not found");
}

TEST_F(PluginFixture, OpenFollowsTheRule) {
  Call web("plugin:shell|open", {{"path", "http://127.0.0.1:18790"}});
  plugin->handle("open", web.invocation);
  EXPECT_TRUE(web.get().ok);
  Call file("plugin:shell|open", {{"path", "file:///etc/passwd"}});
  plugin->handle("open", file.invocation);
  auto r = file.get();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "address not allowed by the open rule: file:///etc/passwd");
  // Only the allowed web address reached the opener; the refused file address never did.
  EXPECT_EQ(opened, std::vector<std::string>{"http://127.0.0.1:18790"});
}

TEST_F(PluginFixture, KillOfAnUnknownChildAndOtherCommands) {
  Call kill("plugin:shell|kill", {{"pid", 1}});
  plugin->handle("kill", kill.invocation);
  // Pid 1 was never spawned by this plug-in, so the kill is refused with this text.
  EXPECT_EQ(kill.get().error, "no running child process with id 1");
  Call write("plugin:shell|stdin_write", Json::object());
  // A command the plug-in does not handle returns false, and no reply is expected.
  EXPECT_FALSE(plugin->handle("stdin_write", write.invocation));
}

// A plug-in whose helpers print the fixture's `args`, with a page that keeps every message's
// delivery token (the message stays on its way) until it keeps up.
struct HeldChannel {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Json> channel;
  // Tokens held here keep their messages counted as on their way. Dropping one is how the page
  // "takes" a message.
  std::vector<std::shared_ptr<void>> on_the_way;
  bool page_keeps_up = false;

  std::shared_ptr<ShellPlugin> plugin(std::vector<std::string> args) {
    return std::make_shared<ShellPlugin>(
        [args](std::string_view, const std::string& program, const std::vector<std::string>&) {
          // Every name is accepted and runs the fixture node with the case's args, so the program
          // name alone picks nothing.
          return Result<ShellCommandEntry>::ok({program, "node", args});
        },
        web_or_mail,
        [this](std::uint64_t, Json m, std::shared_ptr<void> delivery, std::shared_ptr<const Document>) {
          std::lock_guard lock(mutex);
          // An empty token would be dropped by the backend at once instead of kept on its way.
          if (!delivery) ADD_FAILURE() << "the delivery token is empty";
          channel.push_back(std::move(m));
          // Once page_keeps_up is set, the token is dropped right away, so the message counts as
          // taken.
          if (!page_keeps_up) on_the_way.push_back(std::move(delivery));
          cv.notify_all();
        },
        [](const std::string&) { return Result<Unit>::ok({}); });
  }
};

std::size_t own_threads() {
  std::size_t n = 0;
  // Each entry under /proc/self/task is one thread of this process, so the count is the number of
  // live threads.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST_F(PluginFixture, AKillRunsOffTheThreadThatHandlesPageCommandsAndKillsOfOneChildShareIt) {
  // A kill reads every process's environment. While those reads are held up (as by a
  // process stuck in the kernel), the thread that handles the page's commands (the
  // window's main loop) is free: the kill answers later. A page that sends the same kill
  // over and over while it runs gets one answer for each, without a thread for each.
  Json options = env();
  // The fixture keeps running in this mode, so the kills below find a live child.
  options["env"]["VANTORIX_FIXTURE_OUTPUT"] = "wait";
  Call spawn("plugin:shell|spawn", helper_args("helper-check", {"scripts/helper.mjs", "check"}, options));
  spawn.invocation.args["onEvent"] = 1;
  ASSERT_TRUE(plugin->handle("spawn", spawn.invocation));
  const auto started = spawn.get();
  ASSERT_TRUE(started.ok) << started.error;
  {
    std::unique_lock lock(mutex);
    // The first message shows the child started before any environment read is held.
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return !channel.empty(); }));
  }

  std::mutex gate_mutex;
  std::condition_variable gate_cv;
  bool open = false;
  // Every environment path the kill asks for now waits for the gate. As a result, every process
  // scan the kill makes stays stuck until the gate opens.
  platform::test_hooks::set_environ_path([&](int pid) {
    std::unique_lock lock(gate_mutex);
    gate_cv.wait(lock, [&] { return open; });
    return "/proc/" + std::to_string(pid) + "/environ";
  });
  const std::size_t threads_before = own_threads();
  constexpr int kKills = 64;
  std::vector<Call> kills;
  std::vector<std::future<CommandResult>> answers;
  for (int i = 0; i < kKills; ++i) {
    kills.emplace_back("plugin:shell|kill", Json{{"pid", started.value}});
    answers.push_back(kills.back().result->get_future());
  }
  ASSERT_TRUE(plugin->handle("kill", kills.front().invocation));
  // This is checked before the other kills are sent. A ready answer would mean the kill finished
  // on the calling thread despite the closed gate.
  const bool answered_at_once = answers.front().wait_for(0s) == std::future_status::ready;
  // 63 more kills of the same child arrive while the first kill's reads are still held.
  for (int i = 1; i < kKills; ++i) ASSERT_TRUE(plugin->handle("kill", kills[i].invocation));
  const std::size_t threads_during = own_threads();
  {
    std::lock_guard lock(gate_mutex);
    open = true;
  }
  gate_cv.notify_all();
  EXPECT_FALSE(answered_at_once) << "the kill ran on the caller's thread";
  // 64 held kills must add fewer than 32 threads, so kills of one child share their work instead
  // of taking a thread each.
  EXPECT_LT(threads_during - threads_before, kKills / 2u) << "threads before and during the kills: " << threads_before
                                                            << ", " << threads_during;
  // The hook is cleared so reads made after this point use the normal /proc path.
  platform::test_hooks::set_environ_path({});
  for (auto& answer : answers) {
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(answer.get().ok);
  }
  std::unique_lock lock(mutex);
  EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return channel.back()["event"] == "Terminated"; }));
}

// A helper that prints without end waits while the page has not taken its lines: the launcher
// holds a bounded number of them on their way, and a bounded number of bytes (one long line).
TEST(ShellPluginFlow, AHelperThatPrintsWithoutEndWaitsForThePageToTakeItsLines) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string output;  // VANTORIX_FIXTURE_OUTPUT
    std::size_t bound;
  };
  // Short lines stop after kMaxUndelivered messages are on their way. A 64 KiB line fills the byte
  // bound alone, so there the bound is one message.
  const std::vector<Case> cases = {
      {"short lines", {"flood"}, "", ShellPlugin::kMaxUndelivered},
      {"64 KiB lines", {}, "chunks", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HeldChannel held;
    auto& [mutex, cv, channel, on_the_way, page_keeps_up] = held;
    auto plugin = held.plugin(c.args);
    Json env = {{"PATH", testing::fixture("shell/bin").string() + ":/usr/bin:/bin"}};
    if (!c.output.empty()) env["VANTORIX_FIXTURE_OUTPUT"] = c.output;
    Call spawn("plugin:shell|spawn", helper_args("flood", {}, {{"env", env}}));
    spawn.invocation.args["onEvent"] = 1;
    ASSERT_TRUE(plugin->handle("spawn", spawn.invocation));
    auto started = spawn.get();
    ASSERT_TRUE(started.ok) << started.error;
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return channel.size() >= c.bound; }));
      // Nothing arrives past the bound for 300 ms while no token is released.
      EXPECT_FALSE(cv.wait_for(lock, 300ms, [&] { return channel.size() > c.bound; }));
      // Releasing one token frees exactly one slot, so exactly one more message must follow.
      on_the_way.erase(on_the_way.begin());  // the page takes one line
      ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return channel.size() >= c.bound + 1; }));
      EXPECT_FALSE(cv.wait_for(lock, 300ms, [&] { return channel.size() > c.bound + 1; }));
      // From here on, tokens are dropped at once, so the kill's Terminated message can get
      // through.
      page_keeps_up = true;
      on_the_way.clear();
    }
    Call kill("plugin:shell|kill", {{"pid", started.value}});
    ASSERT_TRUE(plugin->handle("kill", kill.invocation));
    ASSERT_TRUE(kill.get().ok);
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return channel.back()["event"] == "Terminated"; }));
  }
}

// A kill reads every process's environment to find what the helper started. While reads
// never end (as for processes stuck in the kernel), a kill cannot examine every process, and
// a service that the helper started as a daemon may be missed: the page's kill and the
// shutdown's log say so instead of answering as if the helper's tree were gone, and the next
// kill or shutdown looks for it again. However many reads stick, each holds one thread.
TEST(ShellPluginKill, AKillThatCouldNotExamineEveryProcessSaysSoAndTheNextLookFindsWhatItMissed) {
  enum class Next { kill, shutdown };
  // One hundred processes have stuck reads: the detached service itself and 99 other processes.
  constexpr std::size_t kStuck = 100;  // the daemon and the bystanders
  // How many processes a text says could not be examined (more than the stuck ones when the
  // machine is busy), or 0 when it does not read as it should.
  const auto unexamined_in = [](const std::string& text, const std::string& before, const std::string& after) {
    if (text.rfind(before, 0) != 0) return std::size_t{0};
    std::size_t n = 0;
    const char* at = text.data() + before.size();
    const auto [end, ec] = std::from_chars(at, text.data() + text.size(), n);
    return ec == std::errc() && std::string_view(end) == after ? n : 0;
  };
  const std::string kill_text = " processes could not be examined (their environment could not be read in time): what "
                                "the helper started may still run; it is looked for again at the next kill and when the "
                                "launcher exits";
  const std::string log_text = " processes could not be examined (their environment could not be read in time): what a "
                               "helper started may still run\n";
  for (const Next next : {Next::kill, Next::shutdown}) {
    SCOPED_TRACE(next == Next::kill ? "next look: a kill" : "next look: the shutdown");
    testing::TempFolder dir;
    const auto pid_file = dir.path() / "service.pid";
    HeldChannel held;
    // The page takes everything at once, so only the kill's own behaviour is under test.
    held.page_keeps_up = true;
    auto plugin = held.plugin({"detach"});
    Json env = {{"PATH", testing::fixture("shell/bin").string() + ":/usr/bin:/bin"},
                {"VANTORIX_TEST_PIDFILE", pid_file.string()}};
    Call spawn("plugin:shell|spawn", helper_args("helper", {}, {{"env", env}}));
    spawn.invocation.args["onEvent"] = 1;
    ASSERT_TRUE(plugin->handle("spawn", spawn.invocation));
    const auto started = spawn.get();
    ASSERT_TRUE(started.ok) << started.error;
    const int service = testing::noted_pid(pid_file);
    ASSERT_GT(service, 0);

    testing::StuckEnvirons stuck;
    ASSERT_TRUE(stuck.add(service));
    ASSERT_TRUE(stuck.add_bystanders(kStuck - 1));
    const std::size_t threads_before = own_threads();
    Call kill("plugin:shell|kill", {{"pid", started.value}});
    ASSERT_TRUE(plugin->handle("kill", kill.invocation));
    // The kill answers only after its bounded wait on the stuck reads, so the limit is raised to
    // 20 s.
    auto killed = kill.get(20s);
    EXPECT_FALSE(killed.ok);
    // The reply must count at least all 100 stuck processes; a busy machine may add more.
    EXPECT_GE(unexamined_in(killed.error, "", kill_text), kStuck) << killed.error;
    // The helper itself is gone even though the kill reports a failure; only the service may
    // remain.
    EXPECT_FALSE(platform::process_alive(started.value.get<int>()));
    // Threads may grow by at most the reader pool plus one per stuck read, not more.
    EXPECT_LE(own_threads(), threads_before + platform::kEnvironReaders + kStuck);

    if (next == Next::shutdown) {
      // While the reads still stick, the shutdown cannot examine everything either.
      ::testing::internal::CaptureStderr();
      // The shutdown runs while reads still stick, so it logs the same kind of count to standard
      // error.
      plugin->shutdown();
      const std::string log = ::testing::internal::GetCapturedStderr();
      EXPECT_GE(unexamined_in(log, "ending the helpers: ", log_text), kStuck) << log;
    }
    stuck.release();
    if (next == Next::kill) {
      // A second helper writes its own pid file, so its service stays apart from the missed one.
      env["VANTORIX_TEST_PIDFILE"] = (dir.path() / "other.pid").string();
      Call wait("plugin:shell|spawn", helper_args("helper", {}, {{"env", env}}));
      wait.invocation.args["onEvent"] = 2;
      ASSERT_TRUE(plugin->handle("spawn", wait.invocation));
      const auto waiting = wait.get();
      ASSERT_TRUE(waiting.ok) << waiting.error;
      Call again("plugin:shell|kill", {{"pid", waiting.value}});
      ASSERT_TRUE(plugin->handle("kill", again.invocation));
      const auto answer = again.get(20s);
      // With reads working again, this kill examines every process. It succeeds and also ends the
      // first service, whose mark was kept.
      EXPECT_TRUE(answer.ok) << answer.error;
    } else {
      ::testing::internal::CaptureStderr();
      plugin->shutdown();
      // Once reads work, the shutdown examines everything and logs nothing.
      EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    }
    // Whichever look came next, the service the first kill missed must end.
    EXPECT_TRUE(testing::eventually([&] { return !platform::process_alive(service); }))
        << "the service the first kill missed still runs";
  }
}

// A helper belongs to the page that started it: once another document replaces that page, the
// helper ends with all it started, whether it waits quietly or is held back by output the page
// never took, and nothing more of it reaches a channel. A page that is gone starts none.
TEST(ShellPluginPage, AHelperEndsWithThePageThatStartedIt) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::size_t before_the_end;  // messages the channel has seen when the page goes
  };
  const std::vector<Case> cases = {
      {"waiting quietly", {"wait"}, 1},
      {"printing without end", {"flood"}, ShellPlugin::kMaxUndelivered},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HeldChannel held;  // the page takes nothing
    auto& [mutex, cv, channel, on_the_way, page_keeps_up] = held;
    auto plugin = held.plugin(c.args);
    // The spawn carries this Document, tying the helper to that page.
    auto page = std::make_shared<Document>();
    Json env = {{"PATH", testing::fixture("shell/bin").string() + ":/usr/bin:/bin"}};
    Call spawn("plugin:shell|spawn", helper_args("helper", {}, {{"env", env}}));
    spawn.invocation.args["onEvent"] = 1;
    spawn.invocation.document = page;
    ASSERT_TRUE(plugin->handle("spawn", spawn.invocation));
    auto started = spawn.get();
    ASSERT_TRUE(started.ok) << started.error;
    const int pid = started.value.get<int>();
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return channel.size() >= c.before_the_end; }));
    }
    // Ending the document counts as the page being replaced, so its helper is ended.
    page->end();
    EXPECT_TRUE(testing::eventually([&] { return !platform::process_alive(pid); }));
    {
      std::lock_guard lock(mutex);
      // Dropping the held tokens would free slots, yet no further message may reach the channel.
      on_the_way.clear();  // the old page's scripts ran, or were dropped with it
    }
    std::unique_lock lock(mutex);
    EXPECT_FALSE(cv.wait_for(lock, 300ms, [&] { return channel.size() > c.before_the_end; }))
        << channel.back().dump();

    Call late("plugin:shell|spawn", helper_args("helper", {}, {{"env", env}}));
    late.invocation.document = page;
    ASSERT_TRUE(plugin->handle("spawn", late.invocation));
    // A spawn for an ended document is still taken by handle, but it answers with this error and
    // starts nothing.
    EXPECT_EQ(late.get().error, "the page that asked is gone");
  }
}

// A QR-login helper run as the integrations page makes it: the listed spawn name, the
// package folder as working folder and the environment the page builds, through the plug-in
// with the launcher's own command scope. The development stand-in helper prints QR rows and
// a login address, then waits until it is ended.
Result<ShellCommandEntry> launcher_scope(std::string_view method, const std::string& program,
                                         const std::vector<std::string>& args) {
  using R = Result<ShellCommandEntry>;
  const auto scope = method == "spawn" ? context::spawn_command_scope() : context::execute_command_scope();
  // Match with the launcher's real spawn or execute scope, then copy the entry's name, command and
  // args into a ShellCommandEntry.
  auto entry = context::match_scope_request(scope, program, args);
  if (!entry) return R::err(entry.error());
  return R::ok({entry.value()->name, entry.value()->cmd, entry.value()->args});
}

// The options the page builds for a POSIX base folder.
Json page_options(const std::string& base) {
  // The search path lists bundled node folders under the base before the system ones, as the page
  // builds it.
  const std::string path = base + "/node:" + base + "/SystemData/.core/node:" + base + "/node_modules/.bin:" + base +
                           "/SystemData/.core/node_modules/.bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin";
  Json env = Json::object();
  env["PATH"] = path;
  // Both spellings are set; the refusal cases above show the rule accepts "Path" as well as
  // "PATH".
  env["Path"] = path;
  env["VANTORIX_STATE_DIR"] = base + "/data/.vantorix";
  env["VANTORIX_CONFIG_PATH"] = base + "/data/.vantorix/vantorix.json";
  env["VANTORIX_HOME"] = base + "/data";
  env["VANTORIX_GATEWAY_PORT"] = "18790";
  env["NO_COLOR"] = "1";
  return {{"encoding", "utf-8"}, {"cwd", base}, {"env", env}};
}

namespace fs = std::filesystem;

struct LoginHelperRun : ::testing::Test {
  void SetUp() override {
    // The real helper script needs a system node, so the test is skipped when none is installed.
    if (!fs::exists("/usr/bin/node") && !fs::exists("/usr/local/bin/node")) GTEST_SKIP() << "no node";
    fs::create_directories(package.path() / "scripts");
    // The script is copied to the path the scope's arguments name, relative to the package folder
    // used as the working folder.
    fs::copy_file(testing::source_dir() / "tools/dev-bridge/scripts/bot-plugin-helper.mjs",
                  package.path() / "scripts/bot-plugin-helper.mjs");
  }

  Json spawn_args(const std::string& name) {
    Json args = helper_args(name, {"scripts/bot-plugin-helper.mjs", "login-feishu"}, page_options(package.path().string()));
    args["onEvent"] = 3;
    return args;
  }

  // Waits until a channel message satisfies `done`.
  bool wait_for(const std::function<bool(const Json&)>& done) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 20s, [&] {
      for (const auto& m : channel)
        if (done(m)) return true;
      return false;
    });
  }

  testing::TempFolder package;
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Json> channel;
  std::shared_ptr<ShellPlugin> plugin = std::make_shared<ShellPlugin>(
      launcher_scope, [](std::string_view) { return false; },
      [this](std::uint64_t, Json m, std::shared_ptr<void>, std::shared_ptr<const Document>) {
        std::lock_guard lock(mutex);
        channel.push_back(std::move(m));
        cv.notify_all();
      },
      [](const std::string&) { return Result<Unit>::ok({}); });
};

TEST_F(LoginHelperRun, StreamsQrRowsAndTheLoginAddressAndEndsWhenKilled) {
  Call spawn("plugin:shell|spawn", spawn_args("bot-plugin-login-feishu"));
  ASSERT_TRUE(plugin->handle("spawn", spawn.invocation));
  auto started = spawn.get();
  ASSERT_TRUE(started.ok) << started.error;
  const int pid = started.value.get<int>();

  // The login address comes after the QR rows, so once it arrives every row is already on the
  // channel.
  ASSERT_TRUE(wait_for([](const Json& m) {
    return m["event"] == "Stdout" && m["payload"].get<std::string>().find("https://") != std::string::npos;
  }));
  std::vector<std::string> qr_rows;
  std::string address_line;
  {
    std::lock_guard lock(mutex);
    for (const auto& m : channel) {
      // Until the address arrives, only standard output may reach the channel; a Terminated or
      // Stderr message fails here.
      ASSERT_EQ(m["event"], "Stdout") << m.dump();
      const auto line = m["payload"].get<std::string>();
      EXPECT_EQ(line.back(), '\n');
      // QR rows are the lines that begin with the white-background escape.
      if (line.rfind("\x1b[47m", 0) == 0) qr_rows.push_back(line);
      if (line.find("https://") != std::string::npos) address_line = line;
    }
  }
  // 21 modules and a quiet zone of 2 on each side; every row is painted cells only.
  ASSERT_EQ(qr_rows.size(), 25u);
  // A row is only runs of spaces painted with background 40 or 47, each run followed by a reset,
  // then a line feed.
  for (const auto& row : qr_rows) EXPECT_THAT(row, ::testing::MatchesRegex("((\x1b\\[4[07]m +\x1b\\[0m)+)\n"));
  EXPECT_THAT(address_line, ::testing::ContainsRegex("https://login\\.example\\.com/feishu/qrcode\\?session=[0-9a-f]+\n$"));

  Call kill("plugin:shell|kill", {{"pid", pid}});
  ASSERT_TRUE(plugin->handle("kill", kill.invocation));
  ASSERT_TRUE(kill.get().ok);
  ASSERT_TRUE(wait_for([](const Json& m) { return m["event"] == "Terminated"; }));
  EXPECT_TRUE(testing::eventually([&] { return !platform::process_alive(pid); }));
}

TEST_F(LoginHelperRun, TheTwinNameCannotStartWithoutNodeExe) {
  Call spawn("plugin:shell|spawn", spawn_args("bot-plugin-login-feishu-node-exe"));
  ASSERT_TRUE(plugin->handle("spawn", spawn.invocation));
  auto r = spawn.get();
  ASSERT_FALSE(r.ok);
  // The twin entry runs node.exe, which none of the POSIX search folders holds, so it fails to
  // start.
  EXPECT_EQ(r.error, "failed to start node.exe: program not found");
}

}  // namespace
}  // namespace vantorix::shell
