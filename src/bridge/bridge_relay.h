#pragma once
// Relaying the page's calls to the bridge, the shared HTTP clients of the relays and the
// fire-and-forget POST of the shutdown.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/http_client.h"
#include "common/result.h"

namespace vantorix {

// The longest reply body either relay hands to the page; a longer one fails the call.
inline constexpr std::uint64_t kRelayBodyLimit = 128u << 20;

// A process-wide slot holding at most one HTTP client, filled on first use.
struct HttpClientSlot {
  std::mutex mutex;
  std::shared_ptr<http::Client> client;
};
HttpClientSlot& bridge_client_slot();
HttpClientSlot& phone_client_slot();

// The slot's client (no proxy, no time limit of its own), built on first use; or
// `label` + ": " + the client's error.
Result<std::shared_ptr<http::Client>> shared_http_client(HttpClientSlot& slot, std::string_view label);

// "http://127.0.0.1:<port>/" + path without its leading slashes, as the URL parser
// serialises it (percent-encoded).
std::string bridge_url(std::uint16_t port, std::string_view path);

// The command proxy_request: the bridge's response body for a 2xx status, else an error text.
Result<std::string> proxy_request(const std::string& path, const std::string& method,
                                  const std::optional<std::string>& body);

// Whether this thread runs GLib's default main context (the window's loop) just now: then
// `proxy_request_on_loop` may serve the call.
bool relay_runs_on_this_thread();

// proxy_request for a caller on the thread that runs the default main context: the request
// goes out and its answer comes back on that thread without a thread waiting for it, and
// `done` is called once with what `proxy_request` would answer (on the loop, or on a task for
// a large body or when the bridge must be started first).
void proxy_request_on_loop(std::string path, std::string method, std::optional<std::string> body,
                           std::function<void(Result<std::string>)> done);

// POSTs without a body to the bridge when a port is known; gives up after 8 seconds and
// never reports anything.
void post_bridge(std::string_view path);

}  // namespace vantorix
