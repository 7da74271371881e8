#pragma once
// The shell plug-in: runs the allowed helper command lines (execute, spawn, kill) and opens
// addresses in the user's default program (open). Permission checks happen before; this
// checks the command scope and the options the page passes.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "shell/command.h"
#include "shell/helper_process.h"
#include "shell/shell_config.h"

namespace vantorix::shell {

using CommandMatcher = decltype(ShellConfig::match_command);
using OpenRule = decltype(ShellConfig::open_allowed);

// Only these variables may be set for a helper by the page: PATH, the VANTORIX_ variables,
// NO_COLOR and the proxy variables.
bool helper_env_allowed(std::string_view name);

// The process to start for a call of `method` (execute or spawn): scope entry, working
// folder (must exist), environment (allow-list), encoding; or the refusal text.
Result<ProcessSpec> helper_process_spec(const Invocation& call, std::string_view method, const CommandMatcher& match);

class ShellPlugin : public std::enable_shared_from_this<ShellPlugin> {
 public:
  // Sends one message to a channel of the page (spawn output). The sink keeps `delivery` until
  // the message has reached the page or has been dropped; it drops the message once `document`,
  // the page that opened the channel, has ended (none: not known, never ends).
  using ChannelSink = std::function<void(std::uint64_t channel, Json message, std::shared_ptr<void> delivery,
                                         std::shared_ptr<const Document> document)>;
  // How many messages of one spawned helper may be on their way to the page; its reader waits
  // beyond that, so a helper that prints without end is held back by the pipe.
  static constexpr std::size_t kMaxUndelivered = 64;
  // And how many bytes of its output: the page runs a command's answer only after them, so
  // they are kept to what the page takes in a few milliseconds (one message always may go).
  static constexpr std::size_t kMaxUndeliveredBytes = 64 * 1024;
  // Opens an address in the user's default program.
  using Opener = std::function<Result<Unit>(const std::string& address)>;

  ShellPlugin(CommandMatcher match, OpenRule open_allowed, ChannelSink channel, Opener opener,
              std::chrono::milliseconds grace = std::chrono::milliseconds(300));

  // Handles "execute", "spawn", "kill" and "open"; false for any other command.
  bool handle(std::string_view command, Invocation& call);
  // Opens an address when the open rule allows it.
  Result<Unit> open(const std::string& address);
  // Ends every helper still running (the launcher is exiting); says on standard error when
  // some process could not be examined.
  void shutdown();

 private:
  CommandMatcher match_;
  OpenRule open_allowed_;
  ChannelSink channel_;
  Opener opener_;
  ProcessRunner runner_;
  std::mutex kills_mutex_;
  std::map<std::uint32_t, std::vector<Reply>> kills_;  // kills under way, by child, with their callers
};

}  // namespace vantorix::shell
