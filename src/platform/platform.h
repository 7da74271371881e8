#pragma once
// What differs between operating systems, behind a narrow interface. The POSIX layer
// lives in posix/, a Windows layer can sit beside it in windows/.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorix::platform {

// Whether the launcher is built for Windows, for the few pure rules that exist in a Windows
// and a POSIX form and are picked by the platform the launcher runs on.
#ifdef _WIN32
inline constexpr bool is_windows = true;
#else
inline constexpr bool is_windows = false;
#endif

// The program that shows a folder in the desktop's file manager, or a file in the program
// associated with it, given the path as its one argument.
inline constexpr std::string_view kFileOpener = is_windows ? "explorer.exe" : "xdg-open";

// The value of an environment variable as UTF-8 (on Windows read through the wide call, so
// that a value outside the local code page survives), or none when it is not set.
std::optional<std::string> environment_variable(const std::string& name);

// A path from UTF-8 text (on Windows the native wide form, not the local code page).
inline std::filesystem::path path_from_utf8(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// The folder for temporary files.
std::filesystem::path temp_dir();
// The current working folder, or none when it cannot be determined.
std::optional<std::filesystem::path> working_dir();

// A modal message to the user, with an error icon, in the foreground, without owner window.
enum class MessageButtons { ok, yes_no };
enum class MessageAnswer { ok, yes, no };
// Shows the message and waits for the answer. Where no message box exists (POSIX), the text
// goes to standard error and the answer is the box's default button (OK, or Yes).
MessageAnswer show_message_box(std::string_view title, std::string_view text, MessageButtons buttons);

// Starts a program with administrator rights (the user confirms), without waiting for it;
// the outcome is not reported. On POSIX there is no elevation prompt: the program is started
// as it is, detached.
void launch_elevated(const std::filesystem::path& program, std::string_view parameters);

// True when the web view runtime is part of the executable itself, so that it cannot be
// missing once the process runs (WebKitGTK, linked on POSIX).
bool web_view_runtime_linked();

// A program run to its end with its output captured.
struct CapturedRun {
  int exit_code = -1;  // -1 when it ended by a signal
  std::string out;
  std::string err;
};
// Runs `program` (a bare name is looked up on the search path) with `args`, without a
// window, and waits for its end without a time limit. None when it cannot be started.
std::optional<CapturedRun> run_captured(const std::string& program, const std::vector<std::string>& args);

// Raises the process's soft limit of open files to its hard limit, as long-running servers
// do; nothing where there is no such limit.
void raise_open_file_limit();
// The number of files the process may have open now (its soft limit); none when unbounded.
std::optional<std::uint64_t> open_file_limit();

// UTF-8 to UTF-16 code units followed by one zero unit, for the wide system calls of the
// Windows layer. Invalid UTF-8 becomes U+FFFD.
std::u16string to_wide_nul(std::string_view utf8);

}  // namespace vantorix::platform
