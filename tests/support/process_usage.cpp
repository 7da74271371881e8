#include "support/process_usage.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace vantorix::testing {

std::size_t open_descriptors() {
  // The iterator's own descriptor is counted too, the same in every call.
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                std::filesystem::directory_iterator()));
}

std::uint64_t address_space_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;  // "VmSize:  1234 kB"
  return 0;
}

}  // namespace vantorix::testing
