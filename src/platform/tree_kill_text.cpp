// How a tree kill that could not examine every process is told.
#include <string>
#include <string_view>

#include "platform/process.h"

namespace vantorix::platform {

std::string unexamined_text(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " process" : " processes") +
         " could not be examined (their environment could not be read in time)";
}

std::string unexamined_at_exit_text(std::string_view ended, std::string_view starter, std::size_t count) {
  return "ending " + std::string(ended) + ": " + unexamined_text(count) + ": what " + std::string(starter) +
         " started may still run\n";
}

}  // namespace vantorix::platform
