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

#include "common/budget.h"
#include "common/http_client.h"
#include "common/result.h"
#include "shell/command.h"

namespace vantorix {

// The longest reply body either relay hands to the page; a longer one fails the call.
inline constexpr std::uint64_t kRelayBodyLimit = 128u << 20;

// The response bodies in flight of all relays together; past it a relay fails with
// http::bodies_in_flight_error.
inline constexpr std::uint64_t kRelayBodiesInFlight = 256u << 20;
std::shared_ptr<Budget> relay_bodies_budget();

// File descriptors the relays may hold together: the process's open-file limit less a
// reserve for the rest. Held by a relay from its start to its end: one on the window's loop
// (its connection), three on a task (its connection and the wake-up pair of the waiting
// request). Under the usual limit of 1024 and above, the reserve is 640: what the relays keep
// between requests (up to 64 idle handles of each waiting client with their wake-up pairs
// and connections, 64 idle connections of the loop's client) and over 100 for the
// launcher's own files, pipes and commands. Under a smaller limit it is the same share of
// the limit (five eighths), so that the relays keep a part of any limit.
inline constexpr std::uint64_t kMaxReservedDescriptors = 640;
std::uint64_t relay_descriptor_reserve(std::uint64_t open_file_limit);
inline constexpr std::uint64_t kLoopRelayDescriptors = 1;
inline constexpr std::uint64_t kTaskRelayDescriptors = 3;
std::shared_ptr<Budget> relay_descriptor_budget();
// "too many relays open: their connections may hold 384 file descriptors"
std::string too_many_relays_error(std::uint64_t limit);
// `count` descriptors of the relays' budget for one relay, or too_many_relays_error.
Result<std::shared_ptr<Budget::Share>> hold_relay_descriptors(std::uint64_t count);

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
// The request ends early when `document`, the page that asked, is replaced.
Result<std::string> proxy_request(const std::string& path, const std::string& method,
                                  const std::optional<std::string>& body,
                                  std::shared_ptr<const shell::Document> document = nullptr);

// Whether this thread runs GLib's default main context (the window's loop) just now: then
// `proxy_request_on_loop` may serve the call.
bool relay_runs_on_this_thread();

// proxy_request for a caller on the thread that runs the default main context: the request
// goes out and its answer comes back on that thread without a thread waiting for it, and
// `done` is called once with what `proxy_request` would answer (on the loop, or on a task for
// a large body or when the bridge must be started first). When `document` is replaced first,
// the request ends and `done` is dropped unanswered: nobody could read the reply.
void proxy_request_on_loop(std::string path, std::string method, std::optional<std::string> body,
                           std::shared_ptr<shell::Document> document,
                           std::function<void(Result<std::string>)> done);

// POSTs without a body to the bridge when a port is known; gives up after 8 seconds and
// never reports anything.
void post_bridge(std::string_view path);

}  // namespace vantorix
