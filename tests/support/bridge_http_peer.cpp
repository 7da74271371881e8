#include "support/bridge_http_peer.h"

#include <stdexcept>

#include "support/bridge_package.h"

namespace vantorix::testing {

HttpPeer::HttpPeer() {
  platform::SpawnOptions options;
  options.program = fast_python().value_or("python3");
  options.args = {bridge_fixture("http_peer.py").string()};
  options.pipe_stdout = true;
  options.own_process_group = true;
  auto spawned = platform::spawn(options);
  if (!spawned) throw std::runtime_error("cannot start the HTTP peer: " + spawned.error());
  child_ = std::move(spawned.value());
  std::string line;
  const auto deadline = platform::Clock::now() + std::chrono::seconds(20);
  if (child_.out->read_line(line, deadline) != platform::PipeReader::Status::Line || line.rfind("PORT=", 0) != 0)
    throw std::runtime_error("the HTTP peer gave no port");
  port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
}

HttpPeer::~HttpPeer() {
  if (child_.process) child_.process->kill_tree();
}

}  // namespace vantorix::testing
