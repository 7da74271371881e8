#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>

#include "platform/loopback.h"

namespace vantorix::platform {

bool loopback_port_accepts(std::uint16_t port, std::chrono::milliseconds limit) {
  static std::once_flag started;
  std::call_once(started, [] {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
  });
  const SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return false;
  u_long non_blocking = 1;
  ::ioctlsocket(s, FIONBIO, &non_blocking);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    ok = true;
  } else if (::WSAGetLastError() == WSAEWOULDBLOCK) {
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    // A negative limit counts as zero. For example, 1500 ms becomes a timeval of 1 s and 500000
    // µs.
    const auto ms = limit.count() < 0 ? 0 : limit.count();
    timeval timeout{static_cast<long>(ms / 1000), static_cast<long>((ms % 1000) * 1000)};
    // A refused connect shows in the failed set, not the writable one. Only a writable socket
    // whose SO_ERROR is 0 counts as accepting.
    if (::select(0, nullptr, &writable, &failed, &timeout) == 1 && FD_ISSET(s, &writable)) {
      int err = 0;
      int len = sizeof err;
      ok = ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) == 0 && err == 0;
    }
  }
  ::closesocket(s);
  return ok;
}

}  // namespace vantorix::platform
