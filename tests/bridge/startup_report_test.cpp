// The start-up diagnosis report over fake package folders.
#include "bridge/startup_report.h"

#include <gtest/gtest.h>

#include <fstream>

#include "bridge/bridge_state.h"
#include "bridge/run_root.h"
#include "support/bridge_package.h"

namespace vantorix {
namespace {

namespace fs = std::filesystem;
using shell::Json;

// Creates any missing parent folders and an empty file. The package layouts here are made only of
// such empty files.
void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "";
}

// Flattens the checks to "id:status" in report order, so a single comparison covers both which
// checks ran and their outcomes.
std::vector<std::string> statuses(const Json& report) {
  std::vector<std::string> out;
  for (const auto& c : report["checks"]) out.push_back(c["id"].get<std::string>() + ":" + c["status"].get<std::string>());
  return out;
}

// Each layout builds a package inside the executable's folder. The message is recorded as the last
// bridge error, and the port is stored in bridge_state while the report is built; 4242 makes the
// startup-error check pass.
struct ReportCase {
  const char* name;
  void (*layout)(const fs::path& exe_dir);
  std::optional<std::string> message;
  std::uint16_t port;
  std::vector<std::string> statuses;
  Json summary;
};

// Executable, script and interpreter all sit directly in the executable's folder, so every check
// except the startup error can pass.
void full_package(const fs::path& d) {
  touch(d / "vantorix");
  touch(d / "python" / "bridge.py");
  touch(d / "python" / "python3");
}

TEST(StartupReport, Cases) {
  // Without bridge.py the interpreter check is left out and the total drops to 4. A message equal
  // to the start of the no-output notice is treated as nothing recorded, which gives a warning. A
  // missing executable fails only launcher_exe, because the run root comes from its folder.
  const ReportCase cases[] = {
      {"no bridge.py: no interpreter check", [](const fs::path& d) { touch(d / "vantorix"); }, "boom", 0,
       {"launcher_exe:ok", "portable_base:ok", "bridge_py_outer:fail", "bridge_startup_error:fail"},
       {{"status", "fail"}, {"ok", 2}, {"warnings", 0}, {"failed", 2}, {"total", 4}}},
      {"bridge printed a line and ended", full_package, "Traceback: boom", 0,
       {"launcher_exe:ok", "portable_base:ok", "bridge_py_outer:ok", "bridge_python_outer:ok",
        "bridge_startup_error:fail"},
       {{"status", "fail"}, {"ok", 4}, {"warnings", 0}, {"failed", 1}, {"total", 5}}},
      {"running bridge with a harmless last line", full_package, "INFO ready", 4242,
       {"launcher_exe:ok", "portable_base:ok", "bridge_py_outer:ok", "bridge_python_outer:ok",
        "bridge_startup_error:ok"},
       {{"status", "ok"}, {"ok", 5}, {"warnings", 0}, {"failed", 0}, {"total", 5}}},
      {"a message that begins like the notice", full_package, "暂无输出", 0,
       {"launcher_exe:ok", "portable_base:ok", "bridge_py_outer:ok", "bridge_python_outer:ok",
        "bridge_startup_error:warn"},
       {{"status", "warn"}, {"ok", 4}, {"warnings", 1}, {"failed", 0}, {"total", 5}}},
      {"no packaged interpreter", [](const fs::path& d) { touch(d / "vantorix"); touch(d / "_up_/python/bridge.py"); },
       "x", 0,
       {"launcher_exe:ok", "portable_base:ok", "bridge_py_outer:ok", "bridge_python_outer:fail",
        "bridge_startup_error:fail"},
       {{"status", "fail"}, {"ok", 3}, {"warnings", 0}, {"failed", 2}, {"total", 5}}},
      {"missing executable", [](const fs::path& d) { touch(d / "python/bridge.py"); }, "x", 0,
       {"launcher_exe:fail", "portable_base:ok", "bridge_py_outer:ok", "bridge_python_outer:fail",
        "bridge_startup_error:fail"},
       {{"status", "fail"}, {"ok", 2}, {"warnings", 0}, {"failed", 3}, {"total", 5}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempFolder dir;
    c.layout(dir.path());
    test_hooks::set_executable_path(dir.path() / "vantorix");
    if (c.message) record_bridge_error(*c.message);
    // The port and the executable hook are put back before the ASSERT, so a failed case cannot
    // leave state behind for the cases after it.
    bridge_state().port.store(c.port);
    auto report = bridge_startup_report();
    bridge_state().port.store(0);
    test_hooks::set_executable_path(std::nullopt);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(statuses(report.value()), c.statuses);
    EXPECT_EQ(report.value()["summary"].dump(), Json(c.summary).dump());
    // The last check's detail always echoes the recorded message, whatever its status.
    EXPECT_EQ(report.value()["checks"].back()["detail"], *c.message);
  }
}

// Once VantorixFiles exists, basePath and every candidate path are rooted inside it. The script
// detail lists all three candidates in search order, and the interpreter is found under
// _up_/python-runtime.
TEST(StartupReport, RunRootIsTheFilesFolder) {
  testing::TempFolder dir;
  const fs::path files = dir.path() / "VantorixFiles";
  touch(dir.path() / "vantorix");
  touch(files / "_up_/python/bridge.py");
  touch(files / "_up_/python-runtime/bin/python3");
  test_hooks::set_executable_path(dir.path() / "vantorix");
  auto report = bridge_startup_report();
  test_hooks::set_executable_path(std::nullopt);
  ASSERT_TRUE(report);
  const auto& checks = report.value()["checks"];
  EXPECT_EQ(report.value()["basePath"], files.string());
  EXPECT_EQ(checks[2]["detail"], (files / "python/bridge.py").string() + "；" + (files / "_up_/python/bridge.py").string() +
                                     "；" + (files / "VantorixFiles/_up_/python/bridge.py").string());
  EXPECT_EQ(checks[3]["detail"], (files / "_up_/python-runtime/bin/python3").string());
  EXPECT_EQ(checks[3]["message"], "已找到随包 Python");
}

TEST(StartupReport, NothingRecordedGivesTheNoticeInCompactJson) {
  // This runs in a child process so that bridge errors recorded by other tests in the same process
  // cannot show up. The notice appears only when nothing has been recorded.
  testing::expect_in_child_process([] {
    testing::TempFolder dir;
    full_package(dir.path());
    test_hooks::set_executable_path(dir.path() / "vantorix");
    auto report = bridge_startup_report();
    if (!report) return report.error();
    const std::string d = dir.path().string();
    // The comparison is made against dump(), so key order and compact formatting are both checked.
    // servicePid is null and serviceRunning is false because the port stays 0.
    const std::string expected =
        R"({"basePath":")" + d + R"(","serviceRunning":false,"servicePid":null,"checks":[)" +
        R"({"id":"launcher_exe","label":"启动器 EXE","status":"ok","message":"已找到","detail":")" + d +
        R"(/vantorix","repairable":false},)" +
        R"({"id":"portable_base","label":"运行根目录","status":"ok","message":"已找到","detail":")" + d +
        R"(","repairable":false},)" +
        R"({"id":"bridge_py_outer","label":"Bridge 脚本外层检查","status":"ok","message":"已找到 bridge.py","detail":")" +
        d + "/python/bridge.py；" + d + "/_up_/python/bridge.py；" + d +
        R"(/VantorixFiles/_up_/python/bridge.py","repairable":false},)" +
        R"({"id":"bridge_python_outer","label":"Bridge Python 外层检查","status":"ok","message":"已找到随包 Python","detail":")" +
        d + R"(/python/python3","repairable":false},)" +
        R"({"id":"bridge_startup_error","label":"Bridge 启动失败快照","status":"warn","message":"Bridge 未启动，下面是启动器外层捕获到的最近错误","detail":"暂无 Vantorix 外层 Bridge 启动错误。若页面显示启动失败，请点击重新诊断以触发一次外层捕获。","repairable":false}],)" +
        R"("summary":{"status":"warn","ok":4,"warnings":1,"failed":0,"total":5},"repairAvailable":false})";
    const std::string got = report.value().dump();
    return got == expected ? std::string() : "got " + got;
  });
}

// When there is no run root, the whole command fails with the run-root error instead of reporting
// a failed check.
TEST(StartupReport, UnavailableRunRootFailsTheCommand) {
  test_hooks::set_executable_path(fs::path("vantorix"));
  auto report = bridge_startup_report();
  test_hooks::set_executable_path(std::nullopt);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(), "executable directory not found");
}

}  // namespace
}  // namespace vantorix
