#pragma once
// A loopback HTTP peer (tests/fixtures/bridge/http_peer.py) in a child process.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/process.h"

namespace vantorix::testing {

class HttpPeer {
 public:
  HttpPeer();
  ~HttpPeer();
  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  platform::SpawnedChild child_;
  std::uint16_t port_ = 0;
};

}  // namespace vantorix::testing
