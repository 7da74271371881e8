/*
 * Serves a recording HTTP endpoint on a kernel-chosen loopback port from one background thread.
 * The constructor binds and starts serve(), which polls in 50 ms slices so it can notice stop_ and
 * handles one connection at a time. handle() reads the head and a Content-Length body, and records
 * the request while copying the current reply under the mutex. It then waits out the reply's delay
 * and answers with Connection: close. The destructor sets stop_ and joins before closing the
 * socket, so the thread never polls a closed descriptor.
 */
#include "support/phone_agent_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace vantorix::testing {
namespace {

// Compares byte by byte after lowercasing, since HTTP header names are case-insensitive.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Codes not listed get the generic phrase "Status".
std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    default: return "Status";
  }
}

}  // namespace

std::vector<std::string> RecordingPhoneAgent::Request::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) out.push_back(v);
  }
  return out;
}

RecordingPhoneAgent::RecordingPhoneAgent() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname reads back below.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("bind/listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

RecordingPhoneAgent::~RecordingPhoneAgent() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
}

void RecordingPhoneAgent::set_reply(Reply reply) {
  std::lock_guard lock(mutex_);
  reply_ = std::move(reply);
}

std::vector<RecordingPhoneAgent::Request> RecordingPhoneAgent::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void RecordingPhoneAgent::serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms timeout bounds how long stop_ goes unseen; timeouts and errors both loop back to
    // check it.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    handle(fd);
    ::close(fd);
  }
}

void RecordingPhoneAgent::handle(int fd) {
  // A 5-second receive timeout keeps a silent client from blocking the single serving thread
  // indefinitely.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string data;
  char buf[4096];
  std::size_t head_end;
  // Reads until the blank line that ends the head; a connection that closes or times out first is
  // dropped unrecorded.
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    data.append(buf, static_cast<std::size_t>(n));
  }
  Request req;
  std::string head = data.substr(0, head_end);
  std::size_t line_end = head.find("\r\n");
  std::string request_line = head.substr(0, line_end);
  auto sp1 = request_line.find(' ');
  // The method is before the first space and the target between the first and last, so "GET /a
  // HTTP/1.1" gives GET and /a.
  auto sp2 = request_line.rfind(' ');
  req.method = request_line.substr(0, sp1);
  req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t content_length = 0;
  // pos sits at each line's CRLF; the header line runs from pos+2 to the next CRLF, or to the
  // head's end for the last line.
  for (std::size_t pos = line_end; pos != std::string::npos && pos < head.size();) {
    std::size_t next = head.find("\r\n", pos + 2);
    std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    pos = next;
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    // Leading spaces after the colon are stripped; the name keeps its original case.
    value.erase(0, value.find_first_not_of(' '));
    req.headers.emplace_back(line.substr(0, colon), value);
    if (iequals(line.substr(0, colon), "Content-Length")) content_length = std::stoul(value);
  }
  // Bytes read past the head are the start of the body.
  req.body = data.substr(head_end + 4);
  while (req.body.size() < content_length) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // A body cut short by close or timeout is recorded as far as it came.
    if (n <= 0) break;
    req.body.append(buf, static_cast<std::size_t>(n));
  }
  Reply reply;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(req);
    // The reply is copied under the lock, so a set_reply during the delay affects only later
    // requests.
    reply = reply_;
  }
  // The delay is slept in 20 ms steps so destruction need not wait it out; a 50 ms delay sleeps
  // three steps, 60 ms in all.
  for (auto waited = std::chrono::milliseconds(0); waited < reply.delay && !stop_; waited += std::chrono::milliseconds(20)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
  if (!reply.content_type.empty()) out += "Content-Type: " + reply.content_type + "\r\n";
  // Connection: close matches serve() closing each socket after one answer.
  out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" + reply.body;
  ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
}

}  // namespace vantorix::testing
