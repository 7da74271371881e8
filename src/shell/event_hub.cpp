#include "shell/event_hub.h"

namespace vantorix::shell {

std::vector<Json> EventHub::listen(const std::string& event, std::uint64_t id) {
  listeners_[event].insert(id);
  std::vector<Json> out;
  for (auto it = kept_.begin(); it != kept_.end();) {
    if (it->first == event) {
      out.push_back(std::move(it->second));
      it = kept_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

void EventHub::unlisten(const std::string& event, std::uint64_t id) {
  auto it = listeners_.find(event);
  if (it == listeners_.end()) return;
  it->second.erase(id);
  if (it->second.empty()) listeners_.erase(it);
}

bool EventHub::emit(const std::string& event, const Json& payload) {
  if (listeners_.count(event)) return true;
  // Bounded: a page that never listens must not make the launcher grow without end.
  if (kept_.size() >= max_kept_) kept_.pop_front();
  kept_.emplace_back(event, payload);
  return false;
}

void EventHub::page_reset() { listeners_.clear(); }

}  // namespace vantorix::shell
