#pragma once
// Text and error helpers of the Windows layer: UTF-8 to and from the wide form, the system's
// message for an error code, and the command line of a child.
#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

namespace vantorix::platform::win {

// UTF-8 to UTF-16 without a terminating zero (invalid UTF-8 becomes U+FFFD).
std::wstring wide(std::string_view utf8);
// UTF-16 to UTF-8 (an unpaired surrogate becomes U+FFFD).
std::string narrow(std::wstring_view text);
// The system's message for a Win32 error code, with the code.
std::string error_text(DWORD code);
// GetLastError's message.
inline std::string last_error_text() { return error_text(::GetLastError()); }

// One argument quoted after the rules the C runtime and CommandLineToArgvW read it back with:
// as it is when it needs no quotes, else in double quotes with the backslashes before a
// quote (and before the closing quote) doubled and every quote escaped.
std::wstring quote_argument(std::wstring_view argument);
// The full command line: the program, then each argument, separated by single blanks.
std::wstring command_line(std::wstring_view program, const std::vector<std::string>& args);

}  // namespace vantorix::platform::win
