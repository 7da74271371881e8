// The Windows side of the platform interface, on the wide system calls.
#include <windows.h>
#include <shellapi.h>

#include "platform/platform.h"
#include "platform/windows/win_text.h"

namespace vantorix::platform {

namespace {

const wchar_t* wide_ptr(const std::u16string& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }

}  // namespace

std::optional<std::string> environment_variable(const std::string& name) {
  const std::wstring wide_name = win::wide(name);
  std::wstring value(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();  // set, but empty
    }
    if (n < value.size()) {
      value.resize(n);
      return win::narrow(value);
    }
    value.assign(n, L'\0');  // n is the size needed, with the terminating zero
  }
}

std::filesystem::path temp_dir() {
  wchar_t buffer[MAX_PATH + 2];
  const DWORD n = ::GetTempPathW(MAX_PATH + 2, buffer);
  if (n == 0 || n > MAX_PATH + 1) return std::filesystem::path(L"C:\\Windows\\Temp");
  return std::filesystem::path(std::wstring(buffer, n));
}

std::optional<std::filesystem::path> working_dir() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetCurrentDirectoryW(static_cast<DWORD>(buffer.size()), buffer.data());
    if (n == 0) return std::nullopt;
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    buffer.assign(n, L'\0');
  }
}

MessageAnswer show_message_box(std::string_view title, std::string_view text, MessageButtons buttons) {
  const UINT flags = MB_SETFOREGROUND | MB_ICONERROR | (buttons == MessageButtons::yes_no ? MB_YESNO : MB_OK);
  const auto wide_title = to_wide_nul(title);
  const auto wide_text = to_wide_nul(text);
  const int answer = ::MessageBoxW(nullptr, wide_ptr(wide_text), wide_ptr(wide_title), flags);
  if (buttons == MessageButtons::ok) return MessageAnswer::ok;
  return answer == IDYES ? MessageAnswer::yes : MessageAnswer::no;
}

void launch_elevated(const std::filesystem::path& program, std::string_view parameters) {
  // The path as text, with what is not valid Unicode replaced.
  const auto file = to_wide_nul(win::narrow(program.native()));
  const auto wide_parameters = to_wide_nul(parameters);
  ::ShellExecuteW(nullptr, L"runas", wide_ptr(file), wide_ptr(wide_parameters), nullptr, SW_SHOWNORMAL);
}

bool web_view_runtime_linked() { return false; }

// Handles have no per-process limit to raise that a relay could reach.
void raise_open_file_limit() {}

std::optional<std::uint64_t> open_file_limit() { return std::nullopt; }

}  // namespace vantorix::platform
