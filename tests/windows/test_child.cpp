// A child program for the Windows layer's tests. The first argument names what it does:
//   args ARG...         prints each argument as the C runtime of a child reads it, one a line
//   console             prints "window" when it has a console window, else "no window"
//   exists PATH         prints "yes" when PATH names a file-system object, else "no"
//   env NAME            prints the variable's value, or "unset"
//   partial             prints a line, then text without a line feed, then waits (to be killed)
//   tree N              prints its process id and starts "tree N-1" (down to 1), then waits
//   orphan              prints its process id, starts "tree 1" and ends at once
//   marker FILE ARG...  writes the remaining arguments, joined by "|", to FILE and ends
// Waiting ends after a minute at the latest.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/process.h"
#include "platform/windows/win_text.h"

namespace {

using namespace vantorix::platform;

void print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  ::_setmode(::_fileno(stdout), _O_BINARY);  // lines end in LF alone
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(win::narrow(argv[i]));
  if (args.empty()) return 2;
  const std::string& mode = args[0];
  if (mode == "args") {
    for (std::size_t i = 1; i < args.size(); ++i) print(args[i] + "\n");
  } else if (mode == "console") {
    print(::GetConsoleWindow() ? "window\n" : "no window\n");
  } else if (mode == "exists" && args.size() == 2) {
    print(::GetFileAttributesW(argv[2]) != INVALID_FILE_ATTRIBUTES ? "yes\n" : "no\n");
  } else if (mode == "env" && args.size() == 2) {
    print(environment_variable(args[1]).value_or("unset") + "\n");
  } else if (mode == "partial") {
    print("first\npartial");
    ::Sleep(60'000);
  } else if (mode == "orphan") {
    print(std::to_string(::GetCurrentProcessId()) + "\n");
    auto self = current_executable();
    if (!self || !spawn_detached(self.value(), {"tree", "1"})) return 3;
  } else if (mode == "tree" && args.size() == 2) {
    const int depth = std::stoi(args[1]);
    print(std::to_string(::GetCurrentProcessId()) + "\n");
    if (depth > 1) {
      auto self = current_executable();
      if (!self || !spawn_detached(self.value(), {"tree", std::to_string(depth - 1)})) return 3;
    }
    ::Sleep(60'000);
  } else if (mode == "marker" && args.size() >= 2) {
    std::string joined;
    for (std::size_t i = 2; i < args.size(); ++i) joined += (i > 2 ? "|" : "") + args[i];
    std::ofstream(std::filesystem::path(argv[2]), std::ios::binary) << joined;
  } else {
    return 2;
  }
  return 0;
}
