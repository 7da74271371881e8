/*
 * Keeps every emitted event in one queue and hands events out from its front only while the page
 * listens for the front event's name, so one unheard event holds back every later event.
 */
#include "shell/event_hub.h"

namespace vantorix::shell {

std::vector<NamedEvent> EventHub::release() {
  std::vector<NamedEvent> out;
  // A name with no listener stops the loop; unlisten erases emptied sets, so count is nonzero only
  // while some handler listens.
  while (!kept_.empty() && listeners_.count(kept_.front().first)) {
    out.push_back(std::move(kept_.front()));
    kept_.pop_front();
  }
  return out;
}

std::vector<NamedEvent> EventHub::listen(const std::string& event, std::uint64_t id) {
  listeners_[event].insert(id);
  return release();
}

void EventHub::unlisten(const std::string& event, std::uint64_t id) {
  auto it = listeners_.find(event);
  if (it == listeners_.end()) return;
  it->second.erase(id);
  if (it->second.empty()) listeners_.erase(it);
}

std::vector<NamedEvent> EventHub::emit(const std::string& event, const Json& payload) {
  // Bounded: a page that never listens must not make the launcher grow without end.
  if (kept_.size() >= max_kept_) kept_.pop_front();
  kept_.emplace_back(event, payload);
  return release();
}

void EventHub::page_reset() { listeners_.clear(); }

}  // namespace vantorix::shell
