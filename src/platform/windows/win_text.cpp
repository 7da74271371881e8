/*
 * Converts text between UTF-8 and the wide form that Windows calls take, turns a Win32 error code
 * into a one-line message with the code appended, and builds a child's command line by converting
 * each argument with wide and quoting it with quote_argument.
 */
#include "platform/windows/win_text.h"

#include "platform/platform.h"

namespace vantorix::platform::win {

std::wstring wide(std::string_view utf8) {
  const std::u16string units = to_wide_nul(utf8);
  // Drops the last unit, the terminating zero, so the result holds only the text.
  return std::wstring(units.begin(), units.end() - 1);
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  // A failed sizing call gives an empty string, just as empty input does.
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), n, nullptr, nullptr);
  return out;
}

std::string error_text(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
      reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring message = n && buffer ? std::wstring(buffer, n) : L"";
  if (buffer) ::LocalFree(buffer);
  // Trailing line breaks, blanks and dots are cut, so a system message "X.\r\n" for code N ends up
  // as "X (os error N)".
  while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n' || message.back() == L' ' ||
                              message.back() == L'.'))
    message.pop_back();
  std::string out = narrow(message);
  if (out.empty()) out = "Unknown error";
  return out + " (os error " + std::to_string(code) + ")";
}

std::wstring quote_argument(std::wstring_view argument) {
  // An empty argument is quoted too, giving "", so it still counts as an argument when read back.
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    return std::wstring(argument);
  }
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count literally unless a quote follows them.
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

std::wstring command_line(std::wstring_view program, const std::vector<std::string>& args) {
  // The program name is read up to the next quote, without escapes: quote it as a whole.
  std::wstring line = L"\"" + std::wstring(program) + L"\"";
  for (const auto& a : args) {
    line.push_back(L' ');
    line += quote_argument(wide(a));
  }
  return line;
}

}  // namespace vantorix::platform::win
