#pragma once
// Which events the page listens for, and the events kept for it until it does.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "shell/command.h"

namespace vantorix::shell {

// An event by name with its payload.
using NamedEvent = std::pair<std::string, Json>;

// The page sees every event once, in emission order across all names: an event is kept
// while the page does not listen for its name, and every later event waits behind it.
class EventHub {
 public:
  explicit EventHub(std::size_t max_kept = 10000) : max_kept_(max_kept) {}

  // The page listens for `event` with its handler `id`; answers the kept events that can
  // go to the page now, in emission order.
  std::vector<NamedEvent> listen(const std::string& event, std::uint64_t id);
  void unlisten(const std::string& event, std::uint64_t id);
  // An emitted event; answers the events that go to the page now (this one among them when
  // the page listens for it and nothing older waits), in emission order.
  std::vector<NamedEvent> emit(const std::string& event, const Json& payload);
  // The page went away (a new document): its listeners are gone, kept events stay.
  void page_reset();

 private:
  // Takes the kept events from the oldest on, as long as the page listens for each one.
  std::vector<NamedEvent> release();

  std::size_t max_kept_;
  std::map<std::string, std::set<std::uint64_t>> listeners_;
  std::deque<NamedEvent> kept_;  // all names, emission order
};

}  // namespace vantorix::shell
