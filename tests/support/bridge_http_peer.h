#pragma once
// A loopback HTTP peer (tests/fixtures/bridge/http_peer.py) in a child process.
#include <cstdint>
#include <memory>
#include <string>

#include "support/fixture_server.h"

namespace vantorix::testing {

class HttpPeer {
 public:
  HttpPeer();
  std::uint16_t port() const { return server_.port(); }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port()) + path; }

 private:
  FixtureServer server_;
};

}  // namespace vantorix::testing
