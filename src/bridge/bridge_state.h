#pragma once
// The process-wide record of the bridge and its locks.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "bridge/breakable_lock.h"
#include "platform/process.h"

namespace vantorix {

struct BridgeProcessRecord {
  std::optional<std::uint32_t> process_id;
  // The child's handle, kept until the record is cleared so that its id cannot pass to
  // another process before a tree kill uses it.
  std::shared_ptr<platform::ChildProcess> child;
  // Set once the launcher shuts down: from then on no bridge is started.
  bool starts_closed = false;
};

struct BridgeState {
  std::atomic<std::uint16_t> port{0};  // 0: no bridge known
  BreakableLock<std::optional<std::string>> token;
  BreakableLock<BridgeProcessRecord> process;
  BreakableLock<std::optional<std::string>> last_message;
};

// The one record of this process, beside the lock that makes starts exclusive.
BridgeState& bridge_state();
BreakableLock<NoData>& bridge_start_lock();

std::uint16_t bridge_port();
// A copy of the token; none when no token is held or the token lock is broken.
std::optional<std::string> bridge_token();
// A copy of the last bridge message; none when none is recorded or its lock is broken.
std::optional<std::string> last_bridge_message();
// Replaces the last bridge message (dropped when the message lock is broken).
void record_bridge_error(std::string message);
// Forgets the bridge with that process id: process id, port and token. Does nothing when
// another id (or none) is recorded, or when the process-id lock is broken.
void clear_bridge_state(std::uint32_t pid);

}  // namespace vantorix
