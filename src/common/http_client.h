#pragma once
// A small HTTP client over libcurl. One `Client` is shared by many threads: it keeps the
// request handles of finished requests with their open connections, and each request takes
// one that no other request is using, so calls to the same peer reuse connections. Each
// request carries its own time limits and may stream its body.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/budget.h"
#include "common/result.h"

// GLib's main context, as <glib.h> declares it.
typedef struct _GMainContext GMainContext;

namespace vantorix::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct ClientOptions {
  // Take proxies from the environment (http_proxy, no_proxy, ...); off means no proxy at all.
  bool use_environment_proxy = false;
  // Applies to every request that sets no total limit of its own; zero means none.
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds connect_timeout{0};
  std::string user_agent;       // empty: none sent
  std::string ca_file;          // empty: the system's trust store
  bool follow_redirects = false;  // at most 30 in a row; more fail the request
  // With follow_redirects: the schemes a redirect may lead to, comma-separated ("https");
  // empty: libcurl's own set (HTTP, HTTPS, FTP, FTPS). A redirect elsewhere fails the request.
  std::string redirect_protocols;
};

struct Response {
  long status = 0;
  Headers headers;    // in the order received (of the final response)
  std::string body;   // empty when the body was streamed to a callback

  // The first header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  // The announced body length, when there is one.
  std::optional<std::uint64_t> content_length() const;
  // The body as UTF-8 text, decoded by the charset its Content-Type names (UTF-8 when it
  // names none or one we cannot decode), invalid bytes replaced by U+FFFD.
  std::string text() const&;
  // The same, taking the body: valid UTF-8 is handed on without a copy.
  std::string text() &&;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;                  // sent in this order, added after the client's own
  std::optional<std::string> body;  // none: no body (a POST then sends an empty one)
  std::chrono::milliseconds timeout{0};          // total, zero: the client's setting
  std::chrono::milliseconds connect_timeout{0};  // zero: the client's setting
  // Abort when fewer than `bytes_per_second` arrive for `period` ("no progress").
  struct LowSpeed {
    long bytes_per_second = 1;
    std::chrono::seconds period{30};
  };
  std::optional<LowSpeed> low_speed;
  // Called once with the status and headers of the final response, before its body.
  std::function<void(const Response&)> on_response;
  // Streams the body to the caller instead of collecting it; return false to abort.
  std::function<bool(std::string_view)> on_data;
  // A body longer than this (announced or received) fails the request with
  // body_limit_error(max_body); none: no limit.
  std::optional<std::uint64_t> max_body;
  // Collected bodies of all requests naming the same budget share it, from their first byte
  // until the request ends: a body that would pass it fails its request with
  // bodies_in_flight_error(limit). None: no shared bound.
  std::shared_ptr<Budget> body_budget;
  // Asked while the request runs (at least about once a second, also while nothing
  // arrives): false ends it with "aborted by the receiver".
  std::function<bool()> keep_going;
};

// "response body over the limit of 16 MiB" (the limit in MiB when it is whole ones, else bytes).
std::string body_limit_error(std::uint64_t limit);
// "response bodies in flight over the limit of 256 MiB" (of a shared body budget).
std::string bodies_in_flight_error(std::uint64_t limit);

class Client {
 public:
  static Result<std::shared_ptr<Client>> create(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and waits for the whole response. Fails with the client's error text
  // (connection refused, time-out, aborted by the data callback, ...).
  Result<Response> send(const Request& request) const;

  const ClientOptions& options() const { return options_; }

 private:
  struct Shared;
  explicit Client(ClientOptions options, std::unique_ptr<Shared> shared);
  ClientOptions options_;
  std::unique_ptr<Shared> shared_;
};

// Requests made on the thread that runs a GLib main context, without a thread waiting for
// each: `start` sets a request off, the loop carries it on, and `done` answers on that thread
// with what `Client::send` would have answered for the same request. Any number run at once;
// connections to the same peer are reused. Every call, and the destruction, happens on the
// thread that runs the context; requests still running at destruction end without an answer.
class LoopClient {
 public:
  using Done = std::function<void(Result<Response>)>;
  static Result<std::unique_ptr<LoopClient>> create(ClientOptions options, GMainContext* context);
  ~LoopClient();
  LoopClient(const LoopClient&) = delete;
  LoopClient& operator=(const LoopClient&) = delete;

  using Id = std::uint64_t;
  // Never answers inside this call, also when the request cannot be made. The id names the
  // request for `cancel`.
  Id start(Request request, Done done);
  // Ends the request (closing its connection) without an answer; nothing when it has been
  // answered already.
  void cancel(Id id);
  // Requests set off and not yet answered.
  std::size_t running() const;

  struct Impl;

 private:
  explicit LoopClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Text decoding by charset name (through iconv); unknown charsets decode as UTF-8.
std::string decode_text(std::string_view bytes, std::string_view charset);

}  // namespace vantorix::http
