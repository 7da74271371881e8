// The POSIX side of the platform interface.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "platform/platform.h"
#include "platform/process.h"

namespace vantorix::platform {

std::filesystem::path temp_dir() {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);  // TMPDIR, else /tmp
  // When the lookup fails, the fixed /tmp is returned, so callers always get a path and never an
  // error.
  return ec ? std::filesystem::path("/tmp") : dir;
}

std::optional<std::filesystem::path> working_dir() {
  std::error_code ec;
  auto dir = std::filesystem::current_path(ec);
  if (ec) return std::nullopt;
  return dir;
}

std::optional<std::string> environment_variable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

// No dialog is shown: the title and text go to standard error, and the affirmative answer comes
// back without asking, yes for yes_no and ok for anything else.
MessageAnswer show_message_box(std::string_view title, std::string_view text, MessageButtons buttons) {
  std::cerr << title << "\n" << text << "\n" << std::flush;
  return buttons == MessageButtons::yes_no ? MessageAnswer::yes : MessageAnswer::ok;
}

// Parameters are split on spaces only, with runs of spaces collapsed and no quoting; e.g. " -a  b"
// gives {"-a", "b"}. The program is then spawned detached.
void launch_elevated(const std::filesystem::path& program, std::string_view parameters) {
  std::vector<std::string> args;
  std::size_t i = 0;
  while (i < parameters.size()) {
    while (i < parameters.size() && parameters[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < parameters.size() && parameters[i] != ' ') ++i;
    if (i > start) args.emplace_back(parameters.substr(start, i - start));
  }
  (void)spawn_detached(program, args);  // outcome ignored, like a declined prompt
}

bool web_view_runtime_linked() { return true; }

// Raises the soft open-file limit to the hard one. Nothing happens if the query fails or they
// already match, and a failing setrlimit is ignored.
void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

std::optional<std::uint64_t> open_file_limit() {
  rlimit limit{};
  // An unlimited soft limit gives nullopt, the same as a failed query.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace vantorix::platform
