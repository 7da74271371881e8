#pragma once
// Probing a TCP port on the IPv4 loopback address.
#include <chrono>
#include <cstdint>

namespace vantorix::platform {

// True when a connection to 127.0.0.1:port succeeds within `limit`; the connection is
// closed at once.
bool loopback_port_accepts(std::uint16_t port, std::chrono::milliseconds limit);

}  // namespace vantorix::platform
