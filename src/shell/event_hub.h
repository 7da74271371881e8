#pragma once
// Which events the page listens for, and the events kept for it until it does.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "shell/command.h"

namespace vantorix::shell {

class EventHub {
 public:
  explicit EventHub(std::size_t max_kept = 10000) : max_kept_(max_kept) {}

  // The page listens for `event` with its handler `id`; answers the events of that name
  // that were kept because nobody listened, in emission order.
  std::vector<Json> listen(const std::string& event, std::uint64_t id);
  void unlisten(const std::string& event, std::uint64_t id);
  // An emitted event: true when the page listens for it (deliver now); otherwise it is kept.
  bool emit(const std::string& event, const Json& payload);
  // The page went away (a new document): its listeners are gone, kept events stay.
  void page_reset();

 private:
  std::size_t max_kept_;
  std::map<std::string, std::set<std::uint64_t>> listeners_;
  std::deque<std::pair<std::string, Json>> kept_;  // all names, emission order
};

}  // namespace vantorix::shell
