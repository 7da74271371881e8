#pragma once
// The run root of the launcher core and the two file commands that work from it.
#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"

namespace vantorix {

// The running executable's path ("get executable path failed: " + error on failure).
Result<std::filesystem::path> launcher_executable_path();
// The executable's folder ("executable directory not found" when it has none).
Result<std::filesystem::path> launcher_executable_dir();
// `<executable's folder>/VantorixFiles` when an entry of that name exists there, else the
// executable's folder; looked up afresh at each call.
Result<std::filesystem::path> portable_base_path();

// Shows a folder or file with the desktop's default handler, without waiting.
Result<Unit> open_path(const std::string& path);
// Writes `content` into a new log file under the run root's data/logs; answers its path.
Result<std::string> export_log(const std::string& content);

// A path as text for messages and replies: invalid parts replaced by U+FFFD.
std::string display_path(const std::filesystem::path& path);

namespace test_hooks {
// Makes the launcher believe it runs from `exe` (none: the real executable again).
void set_executable_path(std::optional<std::filesystem::path> exe);
// The program that open_path starts with the path as its one argument (none: the default).
void set_open_program(std::optional<std::filesystem::path> program);
}  // namespace test_hooks

}  // namespace vantorix
