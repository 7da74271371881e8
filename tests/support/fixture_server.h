#pragma once
// A loopback server of the tests (a script under tests/fixtures) in a child process with a
// process group of its own. It announces its port on standard output as a line
// "<key><port>" and is ended with its whole tree.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"

namespace vantorix::testing {

class FixtureServer {
 public:
  // `what` names the server in the exception thrown when it cannot start or gives no port
  // within 20 seconds.
  FixtureServer(platform::SpawnOptions options, std::string_view port_key, std::string_view what);
  ~FixtureServer();
  FixtureServer(const FixtureServer&) = delete;
  FixtureServer& operator=(const FixtureServer&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  platform::SpawnedChild child_;
  std::uint16_t port_ = 0;
};

// Runs a Python script with the quickest interpreter at hand.
platform::SpawnOptions python_script(const std::filesystem::path& script, std::vector<std::string> args = {});

}  // namespace vantorix::testing
