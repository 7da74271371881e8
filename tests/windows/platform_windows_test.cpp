// The Windows platform layer against the real system (under wine in CI): reg.exe, cmd.exe,
// taskkill.exe and a child program of our own.
#include <winsock2.h>
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "bootstrap/file_url.h"
#include "platform/loopback.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/windows/win_text.h"
#include "startup/runtime_check.h"

namespace vantorix::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Finds the helper child program beside the running test executable and throws the error text when
// the executable's own path cannot be found, so a broken lookup fails loudly instead of starting a
// wrong path.
fs::path test_child() {
  auto self = current_executable();
  if (!self) throw std::runtime_error(self.error());
  return self.value().parent_path() / "windows_test_child.exe";
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // getline splits only at LF, so a CR is dropped here to make CRLF output from cmd.exe compare
    // like LF output. For example "out\r\nx" gives {"out", "x"}, while an empty line such as the
    // one printed for "" stays as an empty element.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

// A fresh folder under the temporary folder, with a name outside every code page.
class TempFolder {
 public:
  TempFolder() {
    // The process id plus a per-process counter keeps folders apart, both across parallel test
    // processes and across instances in one process. For example, the second folder made in
    // process 4120 ends in "4120-1". The CJK and Greek letters make any code-page conversion of
    // the path visible.
    path_ = temp_dir() / path_from_utf8("vantorix 测试 Ω " + std::to_string(::GetCurrentProcessId()) + "-" +
                                        std::to_string(counter_++));
    fs::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  // Gives the native wide path as UTF-8, which is the form the platform functions and the child
  // program take.
  std::string utf8() const { return win::narrow(path_.native()); }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

// Each entry exercises one quoting rule: an empty argument, embedded quotes, a trailing backslash,
// backslashes before a quote, a tab, non-ASCII text, a leading double backslash, a dash and
// percent signs.
const std::vector<std::string> kAwkwardArguments = {
    "plain", "two words", "", "quote\"inside", "trailing\\", "back\\\\slash \"quoted\"",
    "tab\there", "中文 路径", "C:\\Program Files\\x\\", "\\\\server\\share", "-dash", "%PATH%",
};

TEST(CommandLine, ArgumentsArriveAsTheyWereGiven) {
  // As the system's parser reads the line...
  const std::wstring line = win::command_line(L"C:\\a b\\prog.exe", kAwkwardArguments);
  int count = 0;
  wchar_t** parsed = ::CommandLineToArgvW(line.c_str(), &count);
  ASSERT_NE(parsed, nullptr);
  // The parser's count includes the program name, hence one more than the argument list.
  ASSERT_EQ(count, static_cast<int>(kAwkwardArguments.size()) + 1);
  EXPECT_EQ(win::narrow(parsed[0]), "C:\\a b\\prog.exe");
  for (std::size_t i = 0; i < kAwkwardArguments.size(); ++i)
    EXPECT_EQ(win::narrow(parsed[i + 1]), kAwkwardArguments[i]) << i;
  ::LocalFree(parsed);

  // ... and as a started child's C runtime reads it.
  std::vector<std::string> args = {"args"};
  // "args" selects the child mode that echoes every later argument on its own line, so the printed
  // lines must equal the list exactly; the empty argument becomes an empty line.
  args.insert(args.end(), kAwkwardArguments.begin(), kAwkwardArguments.end());
  const auto run = run_captured(test_child().string(), args);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->exit_code, 0);
  EXPECT_EQ(lines_of(run->out), kAwkwardArguments);
}

TEST(RunCaptured, CapturesBothStreamsAndTheExitCodeOfCmd) {
  // No space before each & keeps "out" free of a trailing blank. 1>&2 sends "err" to the error
  // stream, and exit /b 3 sets the exit code the capture must report.
  const auto run = run_captured("cmd.exe", {"/c", "echo out& echo err 1>&2& exit /b 3"});
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->exit_code, 3);
  EXPECT_EQ(lines_of(run->out), std::vector<std::string>{"out"});
  EXPECT_NE(run->err.find("err"), std::string::npos) << run->err;
}

TEST(RunCaptured, AProgramThatCannotStartGivesNothing) {
  EXPECT_FALSE(run_captured("no-such-program-vantorix-test.exe", {}).has_value());
  SpawnOptions options;
  options.program = "no-such-program-vantorix-test.exe";
  const auto started = spawn(options);
  ASSERT_FALSE(started);
  // The spawn error must carry the system error code in the same " (os error N)" form that
  // system_error_text produces.
  EXPECT_NE(started.error().find("(os error 2)"), std::string::npos) << started.error();
}

TEST(Spawn, TheChildHasNoConsoleWindow) {
  const auto run = run_captured(test_child().string(), {"console"});
  ASSERT_TRUE(run.has_value());
  // The child writes its stdout in binary mode, so the exact text with a lone LF can be compared.
  EXPECT_EQ(run->out, "no window\n");
}

TEST(Spawn, UnicodeReachesTheChildThroughArgumentsAndEnvironment) {
  TempFolder folder;
  // The child tests the path with GetFileAttributesW on its wide argv, so "yes" appears only if
  // the non-ASCII path survived the command line intact.
  const auto seen = run_captured(test_child().string(), {"exists", folder.utf8()});
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->out, "yes\n");

  SpawnOptions options;
  options.program = test_child();
  options.args = {"env", "Vantorix_Test_Value"};
  // Names compare without regard to case: the value set here replaces an inherited one.
  ::SetEnvironmentVariableW(L"VANTORIX_TEST_VALUE", L"inherited");
  // The name differs in case from the inherited variable set just above; the child must print this
  // value, not "inherited".
  options.env = {{"vantorix_test_value", folder.utf8()}};
  options.pipe_stdout = true;
  auto started = spawn(options);
  ::SetEnvironmentVariableW(L"VANTORIX_TEST_VALUE", nullptr);
  ASSERT_TRUE(started) << started.error();
  std::string line;
  // read_line fills line without its LF. A 30 s deadline bounds a hung child.
  ASSERT_EQ(started.value().out->read_line(line, Clock::now() + 30s), PipeReader::Status::Line);
  EXPECT_EQ(line, folder.utf8());
  EXPECT_EQ(started.value().process->wait().code, 0);
}

TEST(PipeReader, ReadsLineByLineAndStopsAtTheDeadline) {
  SpawnOptions options;
  options.program = test_child();
  options.args = {"partial"};
  options.pipe_stdout = true;
  auto started = spawn(options);
  ASSERT_TRUE(started) << started.error();
  auto& child = started.value();
  std::string line;
  ASSERT_EQ(child.out->read_line(line, Clock::now() + 30s), PipeReader::Status::Line);
  EXPECT_EQ(line, "first");
  // Text without a line feed holds no one past the deadline and stays buffered.
  EXPECT_EQ(child.out->read_line(line, Clock::now() + 200ms), PipeReader::Status::Timeout);
  EXPECT_EQ(child.out->buffer(), "partial");
  // wait_until with the present moment only polls: it returns no value while the process still
  // runs.
  EXPECT_FALSE(child.process->wait_until(Clock::now()).has_value()) << "the child still runs";

  child.process->kill_tree();
  ASSERT_TRUE(child.process->wait_until(Clock::now()).has_value());
  // Once the tree is killed, the writer side closes, so the buffered "partial" is handed out as a
  // final line and the following read reports End.
  ASSERT_EQ(child.out->read_line(line, Clock::now() + 30s), PipeReader::Status::Line);
  EXPECT_EQ(line, "partial");
  EXPECT_EQ(child.out->read_line(line, Clock::now() + 30s), PipeReader::Status::End);
}

TEST(ChildProcess, TheTreeKillEndsTheChildAndEveryDescendant) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool marked;
    std::size_t processes;
    // The processes field is how many pid lines the child tree prints; marked turns on
    // mark_descendants.
    bool child_waits;  // else it ends by itself, leaving its own child without a parent
  };
  const Case cases[] = {
      {"three generations", {"tree", "3"}, false, 3, true},
      {"three generations in a job", {"tree", "3"}, true, 3, true},
      {"a grandchild whose parent ended, in a job", {"orphan"}, true, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SpawnOptions options;
    options.program = test_child();
    options.args = c.args;
    options.pipe_stdout = true;
    options.own_process_group = true;
    options.mark_descendants = c.marked;
    auto started = spawn(options);
    ASSERT_TRUE(started) << started.error();
    auto& child = started.value();
    std::vector<int> tree;
    std::string line;
    // The loop stops at the expected count or at any non-Line status, so a tree that dies early
    // fails the size assertion rather than hanging; each line gets 60 s.
    while (tree.size() < c.processes && child.out->read_line(line, Clock::now() + 60s) == PipeReader::Status::Line)
      tree.push_back(std::stoi(line));
    ASSERT_EQ(tree.size(), c.processes);
    // The first line printed is the started child's own pid.
    EXPECT_EQ(tree[0], static_cast<int>(child.process->pid()));
    if (c.child_waits) {
      // descendants_of may list extra processes, so the test only checks that the printed pids are
      // a subset, using std::includes on both vectors sorted.
      auto descendants = descendants_of(tree[0]);
      std::sort(descendants.begin(), descendants.end());
      std::vector<int> expected(tree.begin() + 1, tree.end());
      std::sort(expected.begin(), expected.end());
      // Besides ours, each console program may have a console host of its own.
      EXPECT_TRUE(std::includes(descendants.begin(), descendants.end(), expected.begin(), expected.end()));
    } else {
      // In the orphan case the child exits 0 by itself, leaving the grandchild alive without a
      // parent to be reached only through the job.
      EXPECT_EQ(child.process->wait().code, 0);
    }
    // The deepest process must still be running before the kill, or the kill would prove nothing.
    EXPECT_TRUE(process_alive(tree.back()));

    child.process->kill_tree();
    EXPECT_TRUE(child.process->wait_until(Clock::now()).has_value());
    for (int pid : tree) {
      // Each pid gets up to 200 × 50 ms = 10 s to vanish after the kill.
      for (int i = 0; i < 200 && process_alive(pid); ++i) std::this_thread::sleep_for(50ms);
      EXPECT_FALSE(process_alive(pid)) << pid;
    }
    // Every holder of the pipe is gone: it ends.
    while (child.out->read_line(line, Clock::now() + 30s) == PipeReader::Status::Line) {
    }
    // The loop above drains any remaining lines; at_end then confirms the pipe reached its end
    // rather than a timeout.
    EXPECT_TRUE(child.out->at_end());
  }
}

TEST(LaunchElevated, StartsTheProgramWithTheParameters) {
  TempFolder folder;
  const fs::path marker = folder.path() / "marker.txt";
  // The marker path is quoted because it contains spaces. The child joins the arguments after the
  // file with "|", so "/silent /install" must come back as "/silent|/install".
  launch_elevated(test_child(), "marker \"" + win::narrow(marker.native()) + "\" /silent /install");
  // Waits up to 600 × 50 ms = 30 s for the started program to create the marker.
  for (int i = 0; i < 600 && !fs::exists(marker); ++i) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(200ms);  // the writer closes the file
  std::ifstream in(marker, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "/silent|/install");
}

TEST(Loopback, AListeningPortAcceptsAndAClosedOneDoesNot) {
  WSADATA data;
  ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);
  SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(listener, INVALID_SOCKET);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // addr has port 0 after zero-initialisation, so bind takes any free loopback port; getsockname
  // then reads back the chosen port.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  int len = sizeof addr;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const auto port = ntohs(addr.sin_port);
  EXPECT_TRUE(loopback_port_accepts(port, 5000ms));
  ::closesocket(listener);
  // After the listener closes, the same port must refuse within the 1 s timeout.
  EXPECT_FALSE(loopback_port_accepts(port, 1000ms));
}

TEST(SystemText, FoldersAndErrorTexts) {
  EXPECT_TRUE(fs::is_directory(temp_dir()));
  EXPECT_EQ(working_dir(), fs::current_path());
  const auto exe = current_executable();
  ASSERT_TRUE(exe) << exe.error();
  EXPECT_EQ(exe.value().filename(), "windows_tests.exe");
  const std::string text = system_error_text(ERROR_ACCESS_DENIED);
  // The text must be longer than the suffix alone, so a real system message precedes " (os error
  // 5)".
  EXPECT_GT(text.size(), std::string(" (os error 5)").size()) << text;
  EXPECT_TRUE(text.ends_with(" (os error 5)")) << text;
  EXPECT_FALSE(web_view_runtime_linked());
}

}  // namespace
}  // namespace vantorix::platform

namespace vantorix::startup {
namespace {

namespace fs = std::filesystem;
using platform::TempFolder;

// The per-user key under which each case writes a "pv" value, deleted again after every case.
constexpr const char* kUserKey =
    "HKCU\\SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

// What a message box showed, answered from a hook on the thread that shows it.
struct ShownBox {
  std::string title;
  std::string text;
  bool yes_no = false;
  bool ok = false;
  int count = 0;
};
// State shared between the hook callback and with_answered_boxes. A hook is a plain function, so
// the wanted click and what was seen pass through globals, and only one thread may use them at a
// time.
ShownBox g_shown;
int g_click = IDOK;
HHOOK g_hook = nullptr;

LRESULT CALLBACK answer_box(int code, WPARAM wparam, LPARAM lparam) {
  // HCBT_ACTIVATE arrives as a window is about to be activated, with its handle in wparam.
  if (code == HCBT_ACTIVATE) {
    const HWND box = reinterpret_cast<HWND>(wparam);
    // Only windows holding the text item are recorded and answered; other activations pass through
    // untouched.
    if (::GetDlgItem(box, 0xFFFF)) {  // the box's text
      wchar_t buffer[1024];
      ::GetWindowTextW(box, buffer, 1024);
      g_shown.title = platform::win::narrow(buffer);
      ::GetDlgItemTextW(box, 0xFFFF, buffer, 1024);
      g_shown.text = platform::win::narrow(buffer);
      g_shown.yes_no = ::GetDlgItem(box, IDYES) && ::GetDlgItem(box, IDNO);
      g_shown.ok = ::GetDlgItem(box, IDOK) != nullptr;
      ++g_shown.count;
      ::PostMessageW(box, WM_COMMAND, g_click, 0);
    }
  }
  // Passing the event on keeps any other hooks in the chain working.
  return ::CallNextHookEx(g_hook, code, wparam, lparam);
}

// Runs `show` with every message box of this thread answered by `click`.
template <class Show>
auto with_answered_boxes(int click, Show show) {
  // Resetting first makes count reflect only the boxes shown by this call.
  g_shown = {};
  g_click = click;
  // The hook is bound to the calling thread's id, so only boxes shown on this thread are answered.
  g_hook = ::SetWindowsHookExW(WH_CBT, answer_box, nullptr, ::GetCurrentThreadId());
  auto result = show();
  ::UnhookWindowsHookEx(g_hook);
  return result;
}

TEST(MessageBox, ShowsTheTextsWithTheButtonsAndReportsTheAnswer) {
  using platform::MessageAnswer;
  using platform::MessageButtons;
  struct Case {
    MessageButtons buttons;
    int click;
    MessageAnswer answer;
  };
  const Case cases[] = {
      {MessageButtons::yes_no, IDYES, MessageAnswer::yes},
      {MessageButtons::yes_no, IDNO, MessageAnswer::no},
      {MessageButtons::ok, IDOK, MessageAnswer::ok},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.click);
    const auto answer = with_answered_boxes(c.click, [&] {
      return platform::show_message_box(kRuntimeMissingTitle, runtime_missing_text(true), c.buttons);
    });
    EXPECT_EQ(answer, c.answer);
    // Exactly one box is expected per call; a second box would also be auto-answered and hidden
    // without this check.
    ASSERT_EQ(g_shown.count, 1);
    EXPECT_EQ(g_shown.title, kRuntimeMissingTitle);
    EXPECT_EQ(g_shown.text, runtime_missing_text(true));
    EXPECT_EQ(g_shown.yes_no, c.buttons == MessageButtons::yes_no);
    EXPECT_EQ(g_shown.ok, c.buttons == MessageButtons::ok);
  }
}

TEST(RuntimeCheck, AMissingRuntimeIsReportedWithOrWithoutThePackagedInstaller) {
  TempFolder folder;
  const auto saved = std::filesystem::current_path();
  // The installer is placed under "redist" in the working directory, so the test moves the working
  // directory into the temporary folder before checking.
  std::filesystem::current_path(folder.path());
  // The unpackaged case must run first, because the installer file created for the packaged case
  // is never removed inside the loop.
  for (const bool packaged : {false, true}) {
    SCOPED_TRACE(packaged);
    if (packaged) {
      fs::create_directories(folder.path() / "redist");
      std::ofstream(folder.path() / "redist" / std::string(kInstallerFileName)).put('x');
    }
    SystemRuntimeProbe probe;
    // The boxes are answered No, so the runtime is never installed.
    const auto check = with_answered_boxes(IDNO, [&] { return check_webview2_runtime(probe); });
    EXPECT_EQ(check, RuntimeCheck::missing);
    ASSERT_EQ(g_shown.count, 1);
    EXPECT_EQ(g_shown.title, kRuntimeMissingTitle);
    EXPECT_EQ(g_shown.text, runtime_missing_text(packaged));
    // Yes/No buttons appear only when a packaged installer is present.
    EXPECT_EQ(g_shown.yes_no, packaged);
  }
  std::filesystem::current_path(saved);
}

TEST(RuntimeProbe, TheRegistryTestReadsWhatRegExeReports) {
  struct Case {
    const char* name;
    // An empty vector means nothing is written, so the key must be absent.
    std::vector<std::string> value;  // reg.exe add arguments for "pv"; empty: no key
    bool found;
  };
  const Case cases[] = {
      {"a version text", {"/t", "REG_SZ", "/d", "120.0.2210.91"}, true},
      {"an empty text", {"/t", "REG_SZ", "/d", ""}, true},
      {"a number", {"/t", "REG_DWORD", "/d", "1"}, false},
      {"no key", {}, false},
  };
  SystemRuntimeProbe probe;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.value.empty()) {
      std::vector<std::string> add = {"add", kUserKey, "/v", "pv"};
      add.insert(add.end(), c.value.begin(), c.value.end());
      add.push_back("/f");
      // reg.exe add with /f overwrites an existing value without prompting.
      const auto written = platform::run_captured("reg.exe", add);
      ASSERT_TRUE(written.has_value());
      ASSERT_EQ(written->exit_code, 0) << written->out << written->err;
    }
    // A string value counts even when empty, while a number value does not.
    EXPECT_EQ(registry_reports_runtime(probe), c.found);
    // Deleting after every case lets the "no key" case start from an absent key.
    platform::run_captured("reg.exe", {"delete", kUserKey, "/f"});
  }
}

TEST(RuntimeProbe, TheFolderTestFollowsAUnicodeVariableValue) {
  TempFolder folder;
  const fs::path application = folder.path() / "Microsoft" / "EdgeWebView" / "Application";
  fs::create_directories(application / "121.0.1");
  SystemRuntimeProbe probe;
  const auto saved = platform::environment_variable("LOCALAPPDATA");
  // LOCALAPPDATA is pointed at the Unicode temporary folder; the next check confirms the probe
  // reads it back as the same UTF-8 text.
  ASSERT_TRUE(::SetEnvironmentVariableW(L"LOCALAPPDATA", folder.path().c_str()));
  EXPECT_EQ(probe.environment("LOCALAPPDATA"), folder.utf8());
  // A version folder alone is not enough; the folder test needs the program file inside it, which
  // the next lines create.
  EXPECT_FALSE(folders_report_runtime(probe)) << "version folders without the program";
  std::ofstream(application / "121.0.1" / "msedgewebview2.exe").put('x');
  EXPECT_TRUE(folders_report_runtime(probe));
  ::SetEnvironmentVariableW(L"LOCALAPPDATA", saved ? platform::win::wide(*saved).c_str() : nullptr);
}

}  // namespace
}  // namespace vantorix::startup

namespace vantorix::dist {
namespace {

TEST(FileUrl, AFileAddressNamesAFileThatOpens) {
  platform::TempFolder folder;
  std::ofstream(folder.path() / "manifest.json") << "{}";
  // The folder's name percent-encoded, as a file address carries it.
  std::string encoded;
  // This builds the encoded path. A backslash becomes '/', ASCII other than space and '%' stays as
  // it is, and every other byte becomes %XX. For example, a space becomes "%20" and Ω, bytes CE A9
  // in UTF-8, becomes "%CE%A9".
  for (unsigned char c : folder.utf8()) {
    static const char* hex = "0123456789ABCDEF";
    if (c == '\\') {
      encoded += '/';
    } else if (c < 0x80 && c != ' ' && c != '%') {
      encoded += static_cast<char>(c);
    } else {
      encoded += {'%', hex[c >> 4], hex[c & 15]};
    }
  }
  // The test covers both an absent host and "localhost", which must give the same local path.
  for (const std::optional<std::string>& host : {std::optional<std::string>(), std::optional<std::string>("localhost")}) {
    url::Url u;
    u.scheme = "file";
    u.host = host;
    // The leading '/' comes before the drive letter, as in "/C:/…/manifest.json".
    u.path = "/" + encoded + "/manifest.json";
    const auto path = local_path_from_file_url(u);
    ASSERT_TRUE(path.has_value()) << u.path;
    // The result must be decoded back to UTF-8, with backslashes as separators.
    EXPECT_EQ(*path, folder.utf8() + "\\manifest.json");
    std::ifstream in(platform::path_from_utf8(*path));
    std::string content;
    in >> content;
    EXPECT_EQ(content, "{}");
  }
}

}  // namespace
}  // namespace vantorix::dist
