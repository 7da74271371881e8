#include "shell/helper_process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/process.h"
#include "support/bridge_package.h"
#include "support/paths.h"
#include "support/stuck_environs.h"

namespace vantorix::shell {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string fixture_bin() { return testing::fixture("shell/bin").string(); }

// A helper spec that finds the fixture "node" only through the child's own search path.
ProcessSpec node(std::vector<std::string> args) {
  ProcessSpec spec;
  spec.program = "node";
  spec.args = std::move(args);
  spec.env = {{"PATH", fixture_bin() + ":/usr/bin:/bin"}};
  return spec;
}

// Collects the events of one spawned child.
struct Recorder {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<ProcessEvent> events;
  bool ended = false;

  std::function<void(ProcessEvent)> sink() {
    return [this](ProcessEvent e) {
      std::lock_guard lock(mutex);
      ended = ended || e.kind == ProcessEvent::Kind::Terminated;
      events.push_back(std::move(e));
      cv.notify_all();
    };
  }
  bool wait_end(std::chrono::seconds limit = 10s) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, limit, [&] { return ended; });
  }
  bool wait_events(std::size_t n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 10s, [&] { return events.size() >= n; });
  }
  // Waits until a piece of standard error reads `text`.
  bool wait_stderr(const std::string& text) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 10s, [&] {
      for (const auto& e : events)
        if (e.kind == ProcessEvent::Kind::Stderr && e.text == text) return true;
      return false;
    });
  }
};

bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0; }

int noted_pid(const fs::path& file) {
  int pid = 0;
  std::ifstream(file) >> pid;
  return pid;
}

// A file held locked for the life of the object (or of the test program): a "detach" helper
// and its service given it wait until it is let go, not for a fixed time that a slow run
// outlasts.
class Hold {
 public:
  explicit Hold(const fs::path& path)
      : path_(path), fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    held_ = fd_ >= 0 && ::flock(fd_, LOCK_EX) == 0;
  }
  ~Hold() {
    if (fd_ >= 0) ::close(fd_);
  }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  bool held() const { return held_; }
  // The helper's environment entry that makes it and its service wait for the hold.
  std::pair<std::string, std::string> entry() const { return {"VANTORIX_TEST_HOLD", path_.string()}; }

 private:
  fs::path path_;
  int fd_;
  bool held_ = false;
};

TEST(HelperProcess, ExecuteFindsTheProgramOnTheChildsSearchPathWithFolderAndEnvironment) {
  ProcessRunner runner;
  auto folder = fs::temp_directory_path();
  ProcessSpec spec = node({"scripts/bot-plugin-helper.mjs", "install", "feishu"});
  spec.cwd = folder.string();
  spec.env.emplace_back("VANTORIX_STATE_DIR", "/state dir");
  spec.env.emplace_back("NO_COLOR", "1");
  auto out = runner.execute(spec);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out.value().status.code, 0);
  EXPECT_FALSE(out.value().status.signal.has_value());
  EXPECT_EQ(out.value().stdout_text,
            "arg=scripts/bot-plugin-helper.mjs\narg=install\narg=feishu\ncwd=" + fs::canonical(folder).string() +
                "\nenv=NO_COLOR=1\nenv=PATH=" + fixture_bin() + ":/usr/bin:/bin\nenv=VANTORIX_STATE_DIR=/state dir\n");
  EXPECT_EQ(out.value().stderr_text, "");
}

TEST(HelperProcess, ExecuteReportsExitCodeAndStandardError) {
  ProcessRunner runner;
  auto out = runner.execute(node({"stderr"}));
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out.value().status.code, 5);
  EXPECT_EQ(out.value().stderr_text, "first\nsecond");
}

TEST(HelperProcess, AProgramThatCannotStartIsAStartFailureNotAnExitCode) {
  ProcessRunner runner;
  struct Case {
    const char* what;
    ProcessSpec spec;
  };
  ProcessSpec not_on_path = node({});
  not_on_path.env = {{"PATH", "/nonexistent-folder"}};  // the launcher's own PATH is not used
  ProcessSpec missing_exe = node({});
  missing_exe.program = "node.exe";
  ProcessSpec not_executable = node({});
  not_executable.program = testing::fixture("shell/bin/../../shell").string();
  for (const auto& c : {Case{"not on the child's search path", not_on_path}, Case{"no such program", missing_exe},
                        Case{"a folder", not_executable}}) {
    auto out = runner.execute(c.spec);
    ASSERT_FALSE(out) << c.what;
    EXPECT_THAT(out.error(), HasSubstr("failed to start ")) << c.what;
    Recorder rec;
    auto pid = runner.spawn(c.spec, rec.sink());
    ASSERT_FALSE(pid) << c.what;
    EXPECT_EQ(pid.error(), out.error()) << c.what;
  }
}

TEST(HelperProcess, SpawnDeliversDecodedLinesWithTheirLineFeedsThenOneTermination) {
  ProcessRunner runner;
  Recorder rec;
  auto pid = runner.spawn(node({"a", "b"}), rec.sink());
  ASSERT_TRUE(pid) << pid.error();
  ASSERT_TRUE(rec.wait_end());
  std::vector<std::string> lines;
  for (const auto& e : rec.events)
    if (e.kind == ProcessEvent::Kind::Stdout) lines.push_back(e.text);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "arg=a\n");
  EXPECT_EQ(lines[1], "arg=b\n");
  EXPECT_EQ(rec.events.back().kind, ProcessEvent::Kind::Terminated);
  EXPECT_EQ(rec.events.back().termination.code, 0);

  Recorder err;
  ASSERT_TRUE(runner.spawn(node({"stderr"}), err.sink()));
  ASSERT_TRUE(err.wait_end());
  ASSERT_EQ(err.events.size(), 3u);
  EXPECT_EQ(err.events[0].text, "first\n");
  EXPECT_EQ(err.events[1].text, "second") << "the last piece keeps no line feed it did not have";
  EXPECT_EQ(err.events[1].kind, ProcessEvent::Kind::Stderr);
  EXPECT_EQ(err.events[2].termination.code, 5);
}

TEST(HelperProcess, OutputWithoutLineBreaksArrivesInBoundedPiecesWhileTheHelperRuns) {
  Recorder rec;
  ProcessRunner runner;
  // 300000 blocks without a line feed, then "written" on standard error, then it waits.
  auto pid = runner.spawn(node({"longline"}), rec.sink());
  ASSERT_TRUE(pid) << pid.error();
  const std::size_t bytes = 300000 * 3;
  ASSERT_TRUE(rec.wait_stderr("written\n"));
  ASSERT_TRUE(rec.wait_events(bytes / (64 * 1024))) << "output that never ends its line still reaches the page";
  ASSERT_TRUE(runner.kill(pid.value()));
  ASSERT_TRUE(rec.wait_end());
  std::string all;
  for (const auto& e : rec.events) {
    if (e.kind != ProcessEvent::Kind::Stdout) continue;
    EXPECT_LE(e.text.size(), 64u * 1024u);
    EXPECT_EQ(e.text.find("\xEF\xBF\xBD"), std::string::npos) << "pieces are cut between characters";
    all += e.text;
  }
  std::string expected;
  for (int i = 0; i < 300000; ++i) expected += "\u2588";
  EXPECT_TRUE(all == expected) << all.size() << " bytes";
}

TEST(HelperProcess, ExecuteKeepsTheNewestMegabyteOfEachStream) {
  ProcessRunner runner;
  auto out = runner.execute(node({"much"}));  // 3 MB of "much" lines, then "last"
  ASSERT_TRUE(out) << out.error();
  const auto& text = out.value().stdout_text;
  EXPECT_LE(text.size(), 1024u * 1024u);
  EXPECT_GE(text.size(), 1000u * 1000u);
  EXPECT_EQ(text.substr(text.size() - 5), "last\n");
}

TEST(HelperProcess, InvalidBytesBecomeReplacementCharacters) {
  ProcessRunner runner;
  auto out = runner.execute(node({"bytes"}));
  ASSERT_TRUE(out);
  EXPECT_EQ(out.value().stdout_text, "ok \xEF\xBF\xBD\xEF\xBF\xBD end\n");
}

TEST(HelperProcess, KillEndsOnlyALiveSpawnedChild) {
  ProcessRunner runner;
  Recorder rec;
  auto pid = runner.spawn(node({"wait"}), rec.sink());
  ASSERT_TRUE(pid);
  ASSERT_TRUE(rec.wait_events(1));  // "started"
  ASSERT_TRUE(runner.kill(pid.value()));
  ASSERT_TRUE(rec.wait_end());
  EXPECT_FALSE(rec.events.back().termination.code.has_value());
  EXPECT_EQ(rec.events.back().termination.signal, SIGKILL);

  EXPECT_FALSE(runner.kill(pid.value())) << "an ended child is no longer ours";
  EXPECT_FALSE(runner.kill(static_cast<std::uint32_t>(::getpid()))) << "not a child of the shell";
  EXPECT_FALSE(runner.kill(1));
}

TEST(HelperProcess, ExecuteDoesNotWaitForAProgramThatKeepsThePipesOpen) {
  testing::TempFolder dir;
  ProcessSpec spec = node({"linger"});  // leaves a "sleep 30" holding stdout, its id in the file
  spec.env.emplace_back("VANTORIX_TEST_PIDFILE", (dir.path() / "lingering").string());
  ProcessRunner runner(200ms);
  auto start = std::chrono::steady_clock::now();
  auto out = runner.execute(spec);
  // The program it left is the test's: ended here, not left to run after the tests.
  const int lingering = noted_pid(dir.path() / "lingering");
  EXPECT_GT(lingering, 0);
  if (lingering > 0) ::kill(lingering, SIGKILL);
  ASSERT_TRUE(out) << out.error();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(out.value().status.code, 3);
  EXPECT_EQ(out.value().stdout_text, "lingering\n");
}

TEST(HelperProcess, HelpersDoNotOutliveTheRunner) {
  std::uint32_t pid = 0;
  Recorder rec;
  {
    ProcessRunner runner;
    auto started = runner.spawn(node({"wait"}), rec.sink());
    ASSERT_TRUE(started);
    pid = started.value();
    ASSERT_TRUE(rec.wait_events(1));
    EXPECT_TRUE(process_alive(static_cast<pid_t>(pid)));
  }
  // Reaped by its reader thread once killed.
  for (int i = 0; i < 200 && process_alive(static_cast<pid_t>(pid)); ++i) std::this_thread::sleep_for(25ms);
  EXPECT_FALSE(process_alive(static_cast<pid_t>(pid)));
  ASSERT_TRUE(rec.wait_end()) << "the reader thread reports the end before the recorder goes";
  EXPECT_EQ(rec.events.back().termination.signal, SIGKILL);
}

TEST(HelperProcess, WhatAHelperStartedEndsWithItWhileItRunsAndIsTheUsersOnceItEnded) {
  // Each helper starts a service that leaves its process group and its parent behind (as a
  // terminal window or a browser would). The service ends when its running helper is killed
  // and when the runner goes (the launcher's shutdown) while the helper runs; once the
  // helper ended on its own, the service is the user's and stays. The service of another
  // helper always stays.
  enum class Ending { Killed, EndsOnItsOwn, Executed, RunnerGoes };
  struct Case {
    const char* what;
    Ending ending;
    bool service_ends;
  };
  const Case cases[] = {
      {"killed", Ending::Killed, true},
      {"ends on its own", Ending::EndsOnItsOwn, false},
      {"executed to its end", Ending::Executed, false},
      {"runner destroyed", Ending::RunnerGoes, true},
  };
  testing::TempFolder dir;
  std::deque<Recorder> recorders;  // outlive the reader threads of every helper below
  std::vector<Recorder*> spawned;
  std::vector<int> kept;
  std::optional<ProcessRunner> bystanders(std::in_place);
  int round = 0;
  for (const auto& [what, ending, service_ends] : cases) {
    SCOPED_TRACE(what);
    const auto pid_file = [&](const char* whose) { return (dir.path() / (whose + std::to_string(round))).string(); };
    ProcessSpec other = node({"detach"});
    other.env.emplace_back("VANTORIX_TEST_PIDFILE", pid_file("other"));
    Recorder& other_rec = recorders.emplace_back();
    ASSERT_TRUE(bystanders->spawn(other, other_rec.sink()));
    spawned.push_back(&other_rec);

    ProcessSpec spec = node({ending == Ending::Killed || ending == Ending::RunnerGoes ? "detach" : "detach-exit"});
    spec.env.emplace_back("VANTORIX_TEST_PIDFILE", pid_file("own"));
    Recorder& rec = recorders.emplace_back();
    {
      ProcessRunner runner;
      if (ending == Ending::Executed) {
        auto out = runner.execute(spec);
        ASSERT_TRUE(out) << out.error();
      } else {
        auto pid = runner.spawn(spec, rec.sink());
        ASSERT_TRUE(pid) << pid.error();
        spawned.push_back(&rec);
        ASSERT_TRUE(rec.wait_events(1));  // "started": the service runs
        if (ending == Ending::Killed) {
          ASSERT_TRUE(runner.kill(pid.value()));
        }
        if (ending != Ending::RunnerGoes) {
          ASSERT_TRUE(rec.wait_end());
        }
      }
      ASSERT_GT(noted_pid(pid_file("own")), 0);
    }
    const int service = noted_pid(pid_file("own"));
    EXPECT_EQ(platform::process_alive(service), !service_ends);
    if (!service_ends) kept.push_back(service);
    ASSERT_TRUE(other_rec.wait_events(1));
    const int other_service = noted_pid(pid_file("other"));
    ASSERT_GT(other_service, 0);
    EXPECT_TRUE(platform::process_alive(other_service)) << "another helper's service is left alone";
    ++round;
  }
  bystanders.reset();
  for (Recorder* r : spawned) EXPECT_TRUE(r->wait_end());
  for (int service : kept) ::kill(service, SIGKILL);
}

TEST(HelperProcess, TheMarksLookedForAgainAreBoundedAndTheOldestIsGivenUpWithALine) {
  // Helpers whose services cannot be examined (their environment reads stick): each kill
  // misses its helper's service and keeps the helper's mark to look for again. One kill more
  // than the bound gives up the first mark, saying so once; the next looks end every other
  // service. The helpers and services run until they are ended, however long the kills take.
  constexpr std::size_t kHelpers = ProcessRunner::kMaxMarksLookedFor + 1;
  testing::TempFolder dir;
  const Hold hold(dir.path() / "hold");
  ASSERT_TRUE(hold.held());
  std::deque<Recorder> recorders;
  std::vector<std::uint32_t> helpers;
  std::vector<int> services;
  ProcessRunner runner;
  testing::StuckEnvirons stuck;
  for (std::size_t i = 0; i < kHelpers; ++i) {
    ProcessSpec spec = node({"detach"});
    const fs::path pid_file = dir.path() / ("service" + std::to_string(i));
    spec.env.emplace_back("VANTORIX_TEST_PIDFILE", pid_file.string());
    spec.env.push_back(hold.entry());
    Recorder& rec = recorders.emplace_back();
    auto pid = runner.spawn(spec, rec.sink());
    ASSERT_TRUE(pid) << pid.error();
    ASSERT_TRUE(rec.wait_events(1));  // "started": the service runs
    helpers.push_back(pid.value());
    services.push_back(noted_pid(pid_file));
    ASSERT_TRUE(services.back() > 0 && stuck.add(services.back()));
  }
  ::testing::internal::CaptureStderr();
  for (const auto helper : helpers) EXPECT_FALSE(runner.kill(helper)) << "the kill missed the service";
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log, "what a helper started is no longer looked for: " + std::to_string(ProcessRunner::kMaxMarksLookedFor) +
                     " later kills could not examine every process either\n");
  for (int service : services) EXPECT_TRUE(platform::process_alive(service));

  // Once the reads no longer stick, the looks find every service whose mark is kept. (On a
  // busy machine a look may still not read every other process within its bound, and so not
  // be whole: it is made again, as the next kill or shutdown would.)
  stuck.release();
  const auto kept_marks_found = [&] {
    for (std::size_t i = 1; i < kHelpers; ++i)
      if (platform::process_alive(services[i])) return false;
    return true;
  };
  for (int look = 0; look < 10 && !kept_marks_found(); ++look) (void)runner.kill_all();
  EXPECT_TRUE(platform::process_alive(services.front())) << "the mark given up is no longer looked for";
  for (std::size_t i = 1; i < kHelpers; ++i) EXPECT_FALSE(platform::process_alive(services[i])) << i;
  ::kill(services.front(), SIGKILL);
  for (auto& rec : recorders) EXPECT_TRUE(rec.wait_end());
}

TEST(HelperProcess, WhatAHelperLeftStaysWhenItIsEndedInTheMomentsAfterItsOwnEnd) {
  // The helper ends on its own, but the service it started keeps its output open (as a
  // terminal it opened may), so its reader still waits out the grace time. A kill from the
  // page, the page being replaced or the runner going in that time finds a helper that
  // already ended on its own: what it started is the user's.
  enum class After { Killed, PageReplaced, RunnerGoes };
  struct Case {
    const char* what;
    After after;
    std::chrono::milliseconds grace;  // the replaced page's end shows only once it passed
  };
  const Case cases[] = {
      {"killed by the page", After::Killed, 60s},
      {"its page replaced", After::PageReplaced, 2s},
      {"runner destroyed", After::RunnerGoes, 60s},
  };
  testing::TempFolder dir;
  int round = 0;
  for (const auto& [what, after, grace] : cases) {
    SCOPED_TRACE(what);
    const std::string pid_file = (dir.path() / ("service" + std::to_string(round++))).string();
    ProcessSpec spec = node({"detach-exit-holding"});
    spec.env.emplace_back("VANTORIX_TEST_PIDFILE", pid_file);
    auto helper = std::make_shared<std::atomic<int>>(0);
    // The page counts as replaced from the moment the helper has ended.
    if (after == After::PageReplaced)
      spec.keep_going = [helper] { return *helper == 0 || platform::process_alive(*helper); };
    Recorder rec;
    std::optional<ProcessRunner> runner(std::in_place, grace);
    auto pid = runner->spawn(spec, rec.sink());
    ASSERT_TRUE(pid) << pid.error();
    *helper = static_cast<int>(pid.value());
    ASSERT_TRUE(rec.wait_events(1));  // "started": the service runs
    while (platform::process_alive(*helper)) std::this_thread::sleep_for(10ms);
    const int service = noted_pid(pid_file);
    ASSERT_GT(service, 0);
    switch (after) {
      case After::Killed: (void)runner->kill(pid.value()); break;
      case After::RunnerGoes: runner.reset(); break;
      case After::PageReplaced: ASSERT_TRUE(rec.wait_end()); break;
    }
    EXPECT_TRUE(platform::process_alive(service)) << "the service the helper left is the user's";
    ::kill(service, SIGKILL);  // its output closes: the reader ends
    EXPECT_TRUE(rec.wait_end());
  }
}

TEST(HelperProcess, ARelativeWorkingFolderRunsTheProgramFoundInIt) {
  // <tmp>/work/bin/node is the program the search finds; <tmp>/work/work/bin/node is what the
  // same relative path names once the child is inside the working folder.
  testing::TempFolder tmp;
  fs::create_directories(tmp.path() / "work/bin");
  fs::create_directories(tmp.path() / "work/work/bin");
  fs::copy_file(fixture_bin() + "/node", tmp.path() / "work/bin/node");
  {
    std::ofstream other(tmp.path() / "work/work/bin/node");
    other << "#!/bin/sh\necho other\n";
  }
  fs::permissions(tmp.path() / "work/work/bin/node", fs::perms::owner_all);
  const auto previous = fs::current_path();
  fs::current_path(tmp.path());
  ProcessRunner runner;
  ProcessSpec spec;
  spec.program = "node";
  spec.args = {"a"};
  spec.cwd = "work";
  spec.env = {{"PATH", "bin"}};
  auto out = runner.execute(spec);
  fs::current_path(previous);
  ASSERT_TRUE(out) << out.error();
  EXPECT_THAT(out.value().stdout_text, HasSubstr("arg=a\ncwd=" + fs::canonical(tmp.path() / "work").string() + "\n"));
}

TEST(HelperProcess, FindProgramSearchesOnlyTheGivenPath) {
  EXPECT_EQ(find_program("node", "/nonexistent:" + fixture_bin(), "/"), fixture_bin() + "/node");
  EXPECT_EQ(find_program("node", "", "/"), std::nullopt);
  EXPECT_EQ(find_program("node", "::", fixture_bin()), std::nullopt) << "empty entries never mean the folder";
  EXPECT_EQ(find_program("sh", "bin", "/"), "/bin/sh") << "relative folders resolve against the child's folder";
}

}  // namespace
}  // namespace vantorix::shell
