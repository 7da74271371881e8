/*
 * Finds the launcher's run root from the running executable and runs two file commands from it:
 * opening a path with the desktop opener and writing a log export. Test hooks can replace the
 * executable path and the opener program. Both overrides are read under one mutex, so a hook set
 * on another thread applies from the next call. portable_base_path is looked up afresh each time,
 * so export_log follows a VantorixFiles entry as soon as it appears.
 */
#include "bridge/run_root.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <variant>

#include "common/text.h"
#include "common/unicode_trim.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace vantorix {

namespace fs = std::filesystem;

namespace {

// Guards both overrides below; held only while an override is read or replaced.
std::mutex g_hook_mutex;
std::optional<fs::path> g_executable_override;
std::optional<fs::path> g_open_program_override;


std::string error_text(const std::error_code& ec) {
  return platform::system_error_text(ec.value());
}

}  // namespace

namespace test_hooks {
void set_executable_path(std::optional<fs::path> exe) {
  std::lock_guard lock(g_hook_mutex);
  g_executable_override = std::move(exe);
}
void set_open_program(std::optional<fs::path> program) {
  std::lock_guard lock(g_hook_mutex);
  g_open_program_override = std::move(program);
}
}  // namespace test_hooks

std::string display_path(const fs::path& path) { return text::to_valid_utf8(path.native()); }

Result<fs::path> launcher_executable_path() {
  {
    std::lock_guard lock(g_hook_mutex);
    // An override is answered as it stands, without checking that the path exists.
    if (g_executable_override) return Result<fs::path>::ok(*g_executable_override);
  }
  auto exe = platform::current_executable();
  if (!exe) return Result<fs::path>::err("get executable path failed: " + exe.error());
  return exe;
}

Result<fs::path> launcher_executable_dir() {
  auto exe = launcher_executable_path();
  if (!exe) return exe;
  // A bare file name such as "vantorix" has no parent path, so this fails rather than answering an
  // empty folder.
  if (!exe.value().has_parent_path() || exe.value().parent_path().empty())
    return Result<fs::path>::err("executable directory not found");
  return Result<fs::path>::ok(exe.value().parent_path());
}

Result<fs::path> portable_base_path() {
  auto dir = launcher_executable_dir();
  if (!dir) return dir;
  const fs::path files = dir.value() / "VantorixFiles";
  std::error_code ec;
  // Any entry of that name counts, not only a folder, and an error while checking counts as
  // absent.
  if (fs::exists(files, ec)) return Result<fs::path>::ok(files);
  return dir;
}

Result<Unit> open_path(const std::string& path) {
  using R = Result<Unit>;
  const std::string trimmed(trim_unicode_whitespace(path));
  // Input that is only whitespace trims to empty and is refused before the file system is touched.
  if (trimmed.empty()) return R::err("路径为空");
  std::error_code ec;
  if (!fs::exists(platform::path_from_utf8(trimmed), ec)) return R::err("路径不存在: " + trimmed);
  fs::path program = platform::kFileOpener;
  {
    std::lock_guard lock(g_hook_mutex);
    if (g_open_program_override) program = *g_open_program_override;
  }
  // A relative path that begins with "-" would read as an option of the POSIX opener; the
  // Windows one takes none of that form.
  const std::string argument = !platform::is_windows && trimmed.front() == '-' ? "./" + trimmed : trimmed;
  auto started = platform::spawn_detached(program, {argument});
  // The opener is not waited for, so only a failure to start it is reported; what it does with the
  // path is not.
  if (!started) return R::err("打开目录失败: " + started.error());
  return R::ok({});
}

Result<std::string> export_log(const std::string& content) {
  using R = Result<std::string>;
  fs::path base;
  // Without a run root the log goes under the current directory, or under "." when even that
  // cannot be read.
  if (auto root = portable_base_path()) {
    base = root.value();
  } else {
    std::error_code ec;
    base = fs::current_path(ec);
    if (ec) base = ".";
  }
  const fs::path logs = base / "data" / "logs";
  std::error_code ec;
  fs::create_directories(logs, ec);
  if (ec) return R::err("创建日志目录失败: " + error_text(ec));
  // create_directories reports no error when a non-folder of that name exists.
  if (!fs::is_directory(logs, ec))
    return R::err("创建日志目录失败: " + platform::system_error_text(EEXIST));

  // Whole seconds since the epoch name the file, clamped at zero for a clock set before it; 42
  // seconds gives "vantorix-log-42.txt".
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const long long seconds = std::max<long long>(0, std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
  const fs::path file = logs / ("vantorix-log-" + std::to_string(seconds) + ".txt");

  std::FILE* f = std::fopen(file.c_str(), "wb");
  if (!f) return R::err("创建日志文件失败: " + platform::system_error_text(errno));
  // Empty content skips fwrite, so an empty file still counts as written; errno is saved before
  // fclose can change it.
  const bool written = content.empty() || std::fwrite(content.data(), 1, content.size(), f) == content.size();
  const int write_errno = errno;
  const bool closed = std::fclose(f) == 0;
  // A write error is reported before a close error, each with the errno of its own step.
  if (!written) return R::err("写入日志失败: " + platform::system_error_text(write_errno));
  if (!closed) return R::err("写入日志失败: " + platform::system_error_text(errno));
  return R::ok(display_path(file));
}

}  // namespace vantorix
