#include "bridge/bridge_state.h"

namespace vantorix {

// Created once and never destroyed: the detached threads that read a bridge's output may
// still record into it while the process runs its exit handlers.
BridgeState& bridge_state() {
  static BridgeState* const state = new BridgeState;
  return *state;
}

BreakableLock<NoData>& bridge_start_lock() {
  static BreakableLock<NoData> lock;
  return lock;
}

std::uint16_t bridge_port() { return bridge_state().port.load(); }

std::optional<std::string> bridge_token() {
  auto guard = bridge_state().token.lock();
  if (guard.broken()) return std::nullopt;
  return *guard;
}

std::optional<std::string> last_bridge_message() {
  auto guard = bridge_state().last_message.lock();
  if (guard.broken()) return std::nullopt;
  return *guard;
}

void record_bridge_error(std::string message) {
  auto guard = bridge_state().last_message.lock();
  if (guard.broken()) return;
  *guard = std::move(message);
}

void clear_bridge_state(std::uint32_t pid) {
  auto& state = bridge_state();
  std::shared_ptr<platform::ChildProcess> released;
  {
    auto guard = state.process.lock();
    if (guard.broken() || guard->process_id != pid) return;
    guard->process_id.reset();
    released = std::move(guard->child);
  }
  state.port.store(0);
  {
    auto guard = state.token.lock();
    if (!guard.broken()) guard->reset();
  }
  // `released` goes last: the child's id is given back only now.
}

}  // namespace vantorix
