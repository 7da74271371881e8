#pragma once
// Starting the bridge, learning its port and token, relaying its standard error, noticing
// its end and ending its process tree.
#include <chrono>
#include <filesystem>
#include <string>

#include "bridge/bridge_state.h"
#include "common/result.h"
#include "platform/process.h"

namespace vantorix {

// Starts the bridge unless one is known: "Bridge started on port N" or
// "Bridge already started on port N", or an error text. Blocks the calling thread for the
// whole start; starts are exclusive.
Result<std::string> ensure_bridge_started();
// Replaces the last bridge message.
void record_bridge_error(std::string message);

// The start proper, with the start lock held: spawn, handshake, port wait, reader thread.
Result<std::string> spawn_bridge(const std::filesystem::path& script);
// The interpreter a start would use for that script; never fails.
std::filesystem::path find_bridge_python(const std::filesystem::path& script);
// Ends the recorded bridge with all its descendants and waits until they are gone; does
// nothing when no bridge process is recorded. Answers what the kill could not examine.
platform::TreeKill kill_bridge_tree();
// From now on no bridge is started: a start that is under way ends the child it spawned,
// and every later start fails. For the shutdown, before it ends the recorded bridge.
void close_bridge_starts();
// "应用正在退出，Bridge 不再启动": the answer of a start once starts are closed.
std::string bridge_starts_closed_text();

// The command start_bridge.
Result<std::string> start_bridge();

namespace test_hooks {
// How long a start waits for the handshake lines (30 seconds unless changed).
void set_handshake_limit(std::chrono::milliseconds limit);
// Undoes close_bridge_starts, for tests that shut down and go on in the same process.
void reopen_bridge_starts();
}  // namespace test_hooks

}  // namespace vantorix
