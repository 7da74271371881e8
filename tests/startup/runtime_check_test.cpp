// The web view runtime check over the real system layer, with a fake "reg.exe" on the
// search path, fake install folders named by the environment, and a recorded message box.
#include "startup/runtime_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "support/bridge_package.h"

namespace vantorix::startup {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The three registry keys in the order the check queries them: every case below expects its first
// call on kHkcu, and every case that makes three calls ends on kWow.
const std::string kHkcu(kRuntimeRegistryKeys[0]);
const std::string kHklm(kRuntimeRegistryKeys[1]);
const std::string kWow(kRuntimeRegistryKeys[2]);

// The system probe with the message box and the installer start recorded, and the runtime
// not linked, so that every test of the check runs.
class RecordingProbe : public SystemRuntimeProbe {
 public:
  bool runtime_linked() override { return false; }
  std::optional<fs::path> executable_dir() override { return exe_dir; }
  std::optional<fs::path> working_dir() override { return work_dir; }
  // Records each message and returns the preset answer, so a test picks Yes or No before calling
  // the check and can then count what was shown.
  platform::MessageAnswer show_message(std::string_view title, std::string_view text,
                                       platform::MessageButtons buttons) override {
    messages.push_back({std::string(title), std::string(text), buttons});
    return answer;
  }
  // Only records the path and starts nothing, so a test can assert how many times the installer
  // was requested.
  void launch_installer(const fs::path& installer) override { launched.push_back(installer); }

  struct Message {
    std::string title;
    std::string text;
    platform::MessageButtons buttons;
  };
  std::optional<fs::path> exe_dir;
  std::optional<fs::path> work_dir;
  // Defaults to No, so a check that asks never reaches launch_installer unless the test sets yes.
  platform::MessageAnswer answer = platform::MessageAnswer::no;
  std::vector<Message> messages;
  std::vector<fs::path> launched;
};

class RuntimeCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake reg.exe is written into bin later, and PATH points there, so a test that never
    // calls fake_reg leaves no reg.exe to find.
    fs::create_directories(root_ / "bin");
    // Only our fake on the search path, beside the shell that runs it.
    env_.push_back(std::make_unique<testing::ScopedEnv>("PATH", (root_ / "bin").string() + ":/usr/bin:/bin"));
    // Each folder variable is unset for the test (nullopt), so the folder check sees only those a
    // test sets through application_dir; ScopedEnv puts them back afterwards.
    for (const auto variable : kRuntimeFolderVariables) {
      env_.push_back(std::make_unique<testing::ScopedEnv>(std::string(variable), std::nullopt));
    }
    // These folders don't exist yet; the installer test creates files under them one step at a
    // time.
    probe_.exe_dir = root_ / "exe";
    probe_.work_dir = root_ / "work";
  }

  // A fake reg.exe answering per key with an exit code and an output; every call is logged.
  struct RegAnswer {
    int code;
    std::string out;
  };
  // The script appends its first four arguments, joined by |, to reg.log, then matches the second
  // argument (the key) against each entry, printing its output and exiting with its code; an
  // unmatched key exits 1. Example: with only {kHklm, {0, pv}}, a query of kHkcu logs
  // "query|<kHkcu>|/v|pv" and exits 1.
  void fake_reg(const std::map<std::string, RegAnswer>& answers) {
    std::ostringstream script;
    script << "#!/bin/sh\nprintf '%s|%s|%s|%s\\n' \"$1\" \"$2\" \"$3\" \"$4\" >> '" << log_path().string() << "'\n"
           << "case \"$2\" in\n";
    for (const auto& [key, answer] : answers) {
      // Keys and outputs are pasted between single quotes as they are, so test values must contain
      // no single quote.
      script << "  '" << key << "') printf '%s' '" << answer.out << "'; exit " << answer.code << ";;\n";
    }
    script << "esac\nexit 1\n";
    const fs::path reg = root_ / "bin" / "reg.exe";
    std::ofstream(reg) << script.str();
    // The owner needs execute permission for the shell's PATH lookup to run the script.
    fs::permissions(reg, fs::perms::owner_all);
  }

  // Lines come back in call order; when no log exists the vector is empty.
  std::vector<std::string> reg_calls() const {
    std::vector<std::string> calls;
    std::ifstream in(log_path());
    for (std::string line; std::getline(in, line);) calls.push_back(line);
    return calls;
  }
  fs::path log_path() const { return root_ / "reg.log"; }

  // An install location: <variable's folder>/Microsoft/EdgeWebView/Application.
  fs::path application_dir(const std::string& variable) {
    const fs::path base = root_ / "vars" / variable;
    ::setenv(variable.c_str(), base.string().c_str(), 1);
    const fs::path app = base / "Microsoft" / "EdgeWebView" / "Application";
    fs::create_directories(app);
    return app;
  }

  // Parent folders are created first, so a file can be placed at any depth; its content doesn't
  // matter.
  static void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  }

  testing::TempFolder temp_;
  // Members are initialized in declaration order, so temp_ must stay declared before root_ for
  // temp_.path() to be valid here.
  const fs::path root_ = temp_.path();
  std::vector<std::unique_ptr<testing::ScopedEnv>> env_;  // restored when the test ends
  RecordingProbe probe_;
};

TEST_F(RuntimeCheckTest, RegistryValueOfAnyContentCountsWhenRegExitsWithZero) {
  struct Case {
    const char* name;
    std::map<std::string, RegAnswer> answers;
    // found is the expected result; calls is how many reg.exe runs are logged, which shows where
    // the search stopped.
    bool found;
    std::size_t calls;
  };
  // The shape of a reg query answer line; cases append a value or leave it empty to show that the
  // value itself is never read.
  const std::string pv = "    pv    REG_SZ    ";
  // Only a zero exit with REG_SZ in the output counts, and the search stops there: a match on the
  // second key gives 2 calls, while a zero exit with REG_DWORD still goes on to all 3.
  const std::vector<Case> cases = {
      {"first key", {{kHkcu, {0, pv + "120.0.2210.91"}}}, true, 1},
      {"empty value, lower-case type", {{kHkcu, {0, "    pv    reg_sz    "}}}, true, 1},
      {"second key skips the third", {{kHklm, {0, pv}}, {kWow, {0, pv}}}, true, 2},
      {"third key", {{kWow, {0, pv + "1.0"}}}, true, 3},
      {"non-zero exit ignores REG_SZ", {{kHkcu, {1, pv}}, {kHklm, {2, pv}}, {kWow, {1, pv}}}, false, 3},
      {"zero exit without REG_SZ", {{kHkcu, {0, "    pv    REG_DWORD    0x1"}}}, false, 3},
      {"no key", {}, false, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the log for each case, so that reg_calls counts only this case's runs.
    fs::remove(log_path());
    fake_reg(c.answers);
    EXPECT_EQ(registry_reports_runtime(probe_), c.found);
    const auto calls = reg_calls();
    ASSERT_EQ(calls.size(), c.calls);
    EXPECT_EQ(calls[0], "query|" + kHkcu + "|/v|pv");
    if (c.calls == 3) {
      EXPECT_EQ(calls[2], "query|" + kWow + "|/v|pv");
    }
  }
}

// No fake_reg call here, so no reg.exe is on PATH and the check still answers false.
TEST_F(RuntimeCheckTest, RegistryTestWithoutRegExeFindsNothing) {
  EXPECT_FALSE(registry_reports_runtime(probe_));
}

// Any direct child folder holding the runtime executable counts, whatever its name; a child
// holding only EBWebView doesn't, and a missing Application folder gives false.
TEST_F(RuntimeCheckTest, VersionFolderHoldingTheRuntimeIsFoundWhateverItsName) {
  const auto app = application_dir("ProgramFiles");
  fs::create_directories(app / "120.0.1" / "EBWebView");
  EXPECT_FALSE(scan_webview2_version_dirs(app)) << "version folders without the runtime";
  touch(app / "not-a-version" / "msedgewebview2.exe");
  EXPECT_TRUE(scan_webview2_version_dirs(app));
  EXPECT_FALSE(scan_webview2_version_dirs(root_ / "missing"));
}

TEST_F(RuntimeCheckTest, AnyKindOfObjectNamedLikeTheRuntimeCounts) {
  const auto app = application_dir("LOCALAPPDATA");
  // A directory named like the executable is enough: the folder test checks only that something of
  // that name exists.
  fs::create_directories(app / "1.0" / "msedgewebview2.exe");  // a folder of that name
  EXPECT_TRUE(folders_report_runtime(probe_));
}

TEST_F(RuntimeCheckTest, FolderTestSkipsUnsetVariables) {
  EXPECT_FALSE(folders_report_runtime(probe_)) << "all three unset";
  touch(application_dir("ProgramFiles") / "1.0" / "msedgewebview2.exe");
  EXPECT_TRUE(folders_report_runtime(probe_)) << "ProgramFiles(x86) unset, ProgramFiles set";
  ::unsetenv("ProgramFiles");
  application_dir("ProgramFiles(x86)");  // set, but holds no runtime
  EXPECT_FALSE(folders_report_runtime(probe_));
}

// Priority is exe/redist, then exe/VantorixFiles/redist, then work/_up_/redist; each touch adds a
// location above the last, so each result moves to the new file.
TEST_F(RuntimeCheckTest, InstallerIsSearchedBesideTheExecutableThenInTheWorkingFolder) {
  EXPECT_EQ(find_packaged_webview2_installer(probe_), std::nullopt);
  const auto name = std::string(kInstallerFileName);
  touch(root_ / "work" / "_up_" / "redist" / name);
  EXPECT_EQ(find_packaged_webview2_installer(probe_), root_ / "work" / "_up_" / "redist" / name);
  touch(root_ / "exe" / "VantorixFiles" / "redist" / name);
  EXPECT_EQ(find_packaged_webview2_installer(probe_), root_ / "exe" / "VantorixFiles" / "redist" / name);
  touch(root_ / "exe" / "redist" / name);
  EXPECT_EQ(find_packaged_webview2_installer(probe_), root_ / "exe" / "redist" / name);
  // Without an executable folder, the working folder alone is searched, and it finds the same
  // exe/redist file.
  probe_.exe_dir.reset();
  probe_.work_dir = root_ / "exe";  // same folder as the other root: same result
  EXPECT_EQ(find_packaged_webview2_installer(probe_), root_ / "exe" / "redist" / name);
}

TEST_F(RuntimeCheckTest, RuntimeFoundShowsNothing) {
  // The registry answers nothing, so the present result here comes from the folder check alone.
  fake_reg({});
  touch(application_dir("ProgramFiles(x86)") / "120.0" / "msedgewebview2.exe");
  EXPECT_EQ(check_webview2_runtime(probe_), RuntimeCheck::present);
  EXPECT_THAT(probe_.messages, IsEmpty());
}

TEST_F(RuntimeCheckTest, MissingRuntimeWithoutInstallerShowsTheOkMessage) {
  fake_reg({});
  // Nothing in the registry or the folders and no installer on disk: a single OK-only message, and
  // nothing is launched.
  EXPECT_EQ(check_webview2_runtime(probe_), RuntimeCheck::missing);
  ASSERT_EQ(probe_.messages.size(), 1u);
  EXPECT_EQ(probe_.messages[0].title, "Vantorix 启动环境缺失");
  EXPECT_EQ(probe_.messages[0].text,
            "当前系统缺少 Microsoft Edge WebView2 Runtime，启动器界面可能白屏或无法打开。\n\n"
            "请安装 Microsoft Edge WebView2 Evergreen Runtime 后重新打开 Vantorix。"
            "离线交付包应包含 redist\\MicrosoftEdgeWebView2RuntimeInstallerX64.exe。");
  EXPECT_EQ(probe_.messages[0].buttons, platform::MessageButtons::ok);
  EXPECT_THAT(probe_.launched, IsEmpty());
}

TEST_F(RuntimeCheckTest, MissingRuntimeWithInstallerAsksAndStartsItOnYes) {
  fake_reg({});
  const fs::path installer = root_ / "work" / "_up_" / "redist" / std::string(kInstallerFileName);
  touch(installer);
  // The same installer is offered twice, first answered No and then Yes; each time one yes/no
  // question is shown and the result stays missing.
  for (const auto answer : {platform::MessageAnswer::no, platform::MessageAnswer::yes}) {
    probe_.answer = answer;
    probe_.messages.clear();
    EXPECT_EQ(check_webview2_runtime(probe_), RuntimeCheck::missing);
    ASSERT_EQ(probe_.messages.size(), 1u);
    EXPECT_EQ(probe_.messages[0].buttons, platform::MessageButtons::yes_no);
    EXPECT_EQ(probe_.messages[0].text,
              "当前系统缺少 Microsoft Edge WebView2 Runtime，启动器界面可能白屏或无法打开。\n\n"
              "已在离线包中找到 WebView2 安装器。是否现在安装？安装完成后请重新打开 Vantorix。");
  }
  EXPECT_THAT(probe_.launched, ElementsAre(installer)) << "started once, for the Yes only";
}

TEST(SystemRuntimeProbe, WebKitGtkIsLinkedSoTheCheckPasses) {
  // The real probe with no fake reg.exe or folders set up: it reports the runtime as linked, and
  // the check answers present.
  SystemRuntimeProbe probe;
  EXPECT_TRUE(probe.runtime_linked());
  EXPECT_EQ(check_webview2_runtime(probe), RuntimeCheck::present);
}

}  // namespace
}  // namespace vantorix::startup
