#pragma once
// A loopback HTTP server standing in for a phone agent: it records every request (method,
// target, headers in the order received, body) and answers with a set reply.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vantorix::testing {

class RecordingPhoneAgent {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The values of every header of that name (case-insensitive), in order.
    std::vector<std::string> values(std::string_view name) const;
  };
  struct Reply {
    int status = 200;
    std::string content_type = "application/json";
    std::string body = "{\"ok\":true}";
    std::chrono::milliseconds delay{0};  // before the answer
  };

  RecordingPhoneAgent();
  ~RecordingPhoneAgent();
  RecordingPhoneAgent(const RecordingPhoneAgent&) = delete;
  RecordingPhoneAgent& operator=(const RecordingPhoneAgent&) = delete;

  std::uint16_t port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void set_reply(Reply reply);
  std::vector<Request> requests() const;

 private:
  void serve();
  void handle(int fd);

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  Reply reply_;
  std::vector<Request> requests_;
  std::thread thread_;
};

}  // namespace vantorix::testing
