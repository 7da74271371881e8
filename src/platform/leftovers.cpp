// Removing what ended processes left behind in a work folder.
#include <charconv>
#include <system_error>

#include "platform/files.h"
#include "platform/process.h"

namespace vantorix::platform {

// A whole positive decimal number: empty text, trailing characters, a value past 32 bits or zero
// give none, so "412" is 412 and "41x" none.
std::optional<std::uint32_t> parse_process_id(std::string_view digits) {
  std::uint32_t pid = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc() || end != digits.data() + digits.size() || pid == 0) return std::nullopt;
  return pid;
}

void remove_leftovers_of_ended_processes(const std::filesystem::path& folder,
                                         const std::function<std::optional<std::uint32_t>(std::string_view)>& owner) {
  const std::uint32_t self = current_process_id();
  std::error_code ec;
  std::vector<std::filesystem::path> ended;
  // An unreadable folder or a failed step ends the listing quietly; only what was gathered by then
  // is removed.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const auto pid = owner(name);
    // Names without a process id, this process's own, and those of running processes stay.
    if (pid && *pid != self && !process_running(*pid)) ended.push_back(it->path());
  }
  // Removal waits until the listing is done, so the folder is not changed while it is walked.
  for (const auto& path : ended) remove_tree(path);
}

}  // namespace vantorix::platform
