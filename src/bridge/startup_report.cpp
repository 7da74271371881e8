/*
 * Builds the bridge start-up report as JSON: a list of checks and a summary that counts them. Each
 * check is an object with id, label, status, message, detail and repairable set to false. The
 * checks cover the launcher executable, the run root, the first existing of three bridge.py
 * locations, the interpreter find_bridge_python picks for it, and the last message kept in the
 * shared bridge state. Only a missing run root fails the whole call; every other problem becomes a
 * failing or warning check.
 */
#include "bridge/startup_report.h"

#include <system_error>
#include <vector>

#include "bridge/bridge_process.h"
#include "bridge/run_root.h"

namespace vantorix {

namespace fs = std::filesystem;
using shell::Json;

namespace {

// The executable's name in a package, for the report when the running one is unknown.
constexpr const char* kLauncherExeName = "vantorix";

constexpr const char* kNoMessageNotice =
    "暂无 Vantorix 外层 Bridge 启动错误。若页面显示启动失败，请点击重新诊断以触发一次外层捕获。";

bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

Json check(const std::string& id, const std::string& label, const std::string& status, const std::string& message,
           const std::string& detail) {
  Json c = Json::object();
  c["id"] = id;
  c["label"] = label;
  c["status"] = status;
  c["message"] = message;
  c["detail"] = detail;
  c["repairable"] = false;
  return c;
}

}  // namespace

Json path_check(const std::string& id, const std::string& label, const fs::path& path) {
  const bool found = entry_exists(path);
  return check(id, label, found ? "ok" : "fail", found ? "已找到" : "缺失，启动器无法继续启动 Bridge", display_path(path));
}

Result<Json> bridge_startup_report() {
  auto root_result = portable_base_path();
  if (!root_result) return Result<Json>::err(root_result.error());
  const fs::path root = root_result.value();

  Json checks = Json::array();
  auto exe = launcher_executable_path();
  // When the executable path cannot be found, the check looks for kLauncherExeName under the run
  // root instead.
  checks.push_back(path_check("launcher_exe", "启动器 EXE", exe ? exe.value() : root / kLauncherExeName));
  checks.push_back(path_check("portable_base", "运行根目录", root));

  const std::vector<fs::path> candidates = {root / "python" / "bridge.py", root / "_up_" / "python" / "bridge.py",
                                            root / "VantorixFiles" / "_up_" / "python" / "bridge.py"};
  std::string candidates_text;
  std::optional<fs::path> script;
  // Every candidate goes into the detail, joined by "；", but the script is the first one that
  // exists, in this order.
  for (const auto& c : candidates) {
    if (!candidates_text.empty()) candidates_text += "；";
    candidates_text += display_path(c);
    if (!script && entry_exists(c)) script = c;
  }
  checks.push_back(check("bridge_py_outer", "Bridge 脚本外层检查", script ? "ok" : "fail",
                         script ? "已找到 bridge.py" : "未找到 bridge.py，Python Bridge 无法启动", candidates_text));

  // The interpreter check is added only when a script was found, so the report holds four or five
  // checks.
  if (script) {
    const fs::path python = find_bridge_python(*script);
    const bool found = entry_exists(python);
    checks.push_back(check("bridge_python_outer", "Bridge Python 外层检查", found ? "ok" : "fail",
                           found ? "已找到随包 Python" : "未找到随包 Python，离线包不能依赖系统 Python",
                           display_path(python)));
  }

  // With no recorded message, or a broken message lock, the detail is kNoMessageNotice.
  const std::string detail = last_bridge_message().value_or(kNoMessageNotice);
  // A non-zero port means a bridge is known, so the check is ok and shows the last message only as
  // detail.
  if (bridge_port() != 0) {
    checks.push_back(check("bridge_startup_error", "Bridge 启动失败快照", "ok", "Bridge 已启动", detail));
  } else {
    // A detail that begins with the notice's prefix gives only a warning; any other recorded
    // message fails the check.
    const bool notice = detail.rfind("暂无", 0) == 0;
    checks.push_back(check("bridge_startup_error", "Bridge 启动失败快照", notice ? "warn" : "fail",
                           "Bridge 未启动，下面是启动器外层捕获到的最近错误", detail));
  }

  unsigned ok = 0, warnings = 0, failed = 0;
  for (const auto& c : checks) {
    const auto& s = c["status"].get_ref<const std::string&>();
    // Any status other than "ok" or "warn" counts as failed.
    if (s == "ok") ++ok;
    else if (s == "warn") ++warnings;
    else ++failed;
  }
  Json summary = Json::object();
  // One failed check makes the summary fail, else one warning makes it warn; for example, 4 ok and
  // 1 warn give "warn" with a total of 5.
  summary["status"] = failed ? "fail" : warnings ? "warn" : "ok";
  summary["ok"] = ok;
  summary["warnings"] = warnings;
  summary["failed"] = failed;
  summary["total"] = checks.size();

  Json report = Json::object();
  report["basePath"] = display_path(root);
  // This report always sets these to false and null.
  report["serviceRunning"] = false;
  report["servicePid"] = nullptr;
  report["checks"] = std::move(checks);
  report["summary"] = std::move(summary);
  report["repairAvailable"] = false;
  return Result<Json>::ok(std::move(report));
}

}  // namespace vantorix
