/*
 * Starts a fixture server child in its own process group with piped stdout, then reads lines until
 * one starts with the port key. The whole tree is killed on destruction or when no port comes.
 * python_script builds the spawn options for running a script.
 */
#include "support/fixture_server.h"

#include <stdexcept>

#include "support/bridge_package.h"

namespace vantorix::testing {

FixtureServer::FixtureServer(platform::SpawnOptions options, std::string_view port_key, std::string_view what) {
  options.pipe_stdout = true;
  options.own_process_group = true;
  auto spawned = platform::spawn(options);
  if (!spawned) throw std::runtime_error(std::string(what) + ": " + spawned.error());
  child_ = std::move(spawned.value());
  std::string line;
  const auto deadline = platform::Clock::now() + std::chrono::seconds(20);
  // Lines before the port line are skipped; the loop ends at end of output or at the 20-second
  // deadline.
  while (child_.out->read_line(line, deadline) == platform::PipeReader::Status::Line) {
    if (line.rfind(port_key, 0) == 0) {
      // With key "PORT=", the line "PORT=8123" gives port 8123.
      port_ = static_cast<std::uint16_t>(std::stoul(line.substr(port_key.size())));
      return;
    }
  }
  child_.process->kill_tree();
  throw std::runtime_error(std::string(what) + " did not report its port");
}

FixtureServer::~FixtureServer() {
  if (child_.process) child_.process->kill_tree();
}

platform::SpawnOptions python_script(const std::filesystem::path& script, std::vector<std::string> args) {
  platform::SpawnOptions options;
  options.program = fast_python().value_or("python3");
  options.args = std::move(args);
  // The script goes before the caller's arguments: script s with {"--root","/r"} runs as python s
  // --root /r.
  options.args.insert(options.args.begin(), script.string());
  return options;
}

}  // namespace vantorix::testing
