#include "bridge/bridge_relay.h"

#include <glib.h>

#include <algorithm>
#include <chrono>

#include "bridge/bridge_process.h"
#include "common/url.h"
#include "platform/platform.h"
#include "shell/task_runtime.h"

namespace vantorix {

std::shared_ptr<Budget> relay_bodies_budget() {
  static const auto budget = Budget::create(kRelayBodiesInFlight);
  return budget;
}

std::uint64_t relay_descriptor_reserve(std::uint64_t open_file_limit) {
  return std::min(kMaxReservedDescriptors, open_file_limit / 8 * 5 + open_file_limit % 8 * 5 / 8);
}

std::shared_ptr<Budget> relay_descriptor_budget() {
  static const auto budget = Budget::create([]() -> std::uint64_t {
    const auto limit = platform::open_file_limit();
    if (!limit) return UINT64_MAX;
    return *limit - relay_descriptor_reserve(*limit);
  });
  return budget;
}

std::string too_many_relays_error(std::uint64_t limit) {
  return "too many relays open: their connections may hold " + std::to_string(limit) + " file descriptors";
}

Result<std::shared_ptr<Budget::Share>> hold_relay_descriptors(std::uint64_t count) {
  using R = Result<std::shared_ptr<Budget::Share>>;
  const auto budget = relay_descriptor_budget();
  auto held = std::make_shared<Budget::Share>(budget->share());
  if (!held->add(count)) return R::err(too_many_relays_error(budget->limit()));
  return R::ok(std::move(held));
}

HttpClientSlot& bridge_client_slot() {
  static HttpClientSlot slot;
  return slot;
}

HttpClientSlot& phone_client_slot() {
  static HttpClientSlot slot;
  return slot;
}

Result<std::shared_ptr<http::Client>> shared_http_client(HttpClientSlot& slot, std::string_view label) {
  using R = Result<std::shared_ptr<http::Client>>;
  {
    std::lock_guard lock(slot.mutex);
    if (slot.client) return R::ok(slot.client);
  }
  auto built = http::Client::create(http::ClientOptions{});
  if (!built) return R::err(std::string(label) + ": " + built.error());
  std::lock_guard lock(slot.mutex);
  if (!slot.client) slot.client = built.value();  // a client stored meanwhile wins
  if (!slot.client) return R::err(std::string(label) + ": client_unavailable");
  return R::ok(slot.client);
}

std::string bridge_url(std::uint16_t port, std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string joined = "http://127.0.0.1:" + std::to_string(port) + "/" + std::string(path);
  // Through the URL parser, so that blanks and other bytes a URL cannot hold reach the
  // bridge percent-encoded; what does not parse is left for the request to refuse.
  if (auto parsed = url::parse(joined)) return parsed->href();
  return joined;
}

namespace {

// The request that relays the page's call to the bridge on `port`; `arrived` is set once its
// response has begun.
Result<http::Request> relay_request(std::uint16_t port, const std::string& path, const std::string& method,
                                    const std::optional<std::string>& body, std::shared_ptr<bool> arrived) {
  if (method != "GET" && method != "POST" && method != "PUT")
    return Result<http::Request>::err("不支持的方法: " + method);
  http::Request request;
  request.method = method;
  request.url = bridge_url(port, path);
  if (body) {
    request.body = *body;
    request.headers.emplace_back("Content-Type", "application/json");
  }
  if (auto token = bridge_token()) request.headers.emplace_back("X-Bridge-Token", *token);
  request.on_response = [arrived = std::move(arrived)](const http::Response&) { *arrived = true; };
  request.max_body = kRelayBodyLimit;
  request.body_budget = relay_bodies_budget();
  return Result<http::Request>::ok(std::move(request));
}

// What the page is answered for the bridge's response.
Result<std::string> relay_reply(Result<http::Response> response, bool arrived) {
  using R = Result<std::string>;
  if (!response) return R::err((arrived ? "读取响应失败: " : "请求失败: ") + response.error());
  // The body becomes the reply without a copy when it is UTF-8 already.
  const long status = response.value().status;
  std::string text = std::move(response.value()).text();
  if (status >= 200 && status <= 299) return R::ok(std::move(text));
  return R::err("[" + std::to_string(status) + "] " + text);
}

// Bodies up to this size are turned into the reply on the loop; larger ones on a task, so
// that decoding and quoting them never holds the window up.
constexpr std::size_t kLoopReplyLimit = 256u << 10;

}  // namespace

Result<std::string> proxy_request(const std::string& path, const std::string& method,
                                  const std::optional<std::string>& body,
                                  std::shared_ptr<const shell::Document> document) {
  using R = Result<std::string>;
  auto port = bridge_port();
  if (port == 0) {
    auto started = ensure_bridge_started();
    if (!started) return R::err(started.error());
    port = bridge_port();
    if (port == 0) return R::err("Bridge 未启动");
  }
  auto client = shared_http_client(bridge_client_slot(), "bridge_client_failed");
  if (!client) return R::err(client.error());
  auto arrived = std::make_shared<bool>(false);
  auto request = relay_request(port, path, method, body, arrived);
  if (!request) return R::err(request.error());
  auto held = hold_relay_descriptors(kTaskRelayDescriptors);
  if (!held) return R::err("请求失败: " + held.error());
  if (document) request.value().keep_going = [document] { return !document->ended(); };
  auto response = client.value()->send(request.value());
  return relay_reply(std::move(response), *arrived);
}

bool relay_runs_on_this_thread() { return g_main_context_is_owner(g_main_context_default()); }

namespace {

// The relay on a task of its own, answering as `spawn_command` would: also what the body
// throws becomes its failure.
void proxy_request_on_task(std::string path, std::string method, std::optional<std::string> body,
                           std::shared_ptr<shell::Document> document,
                           std::function<void(Result<std::string>)> done) {
  shell::spawn_task([path = std::move(path), method = std::move(method), body = std::move(body),
                     document = std::move(document), done = std::move(done)] {
    Result<std::string> reply = Result<std::string>::err("command proxy_request failed");
    try {
      reply = proxy_request(path, method, body, document);
    } catch (const std::exception& e) {
      reply = Result<std::string>::err(e.what());
    } catch (...) {
    }
    done(std::move(reply));
  });
}

}  // namespace

void proxy_request_on_loop(std::string path, std::string method, std::optional<std::string> body,
                           std::shared_ptr<shell::Document> document,
                           std::function<void(Result<std::string>)> done) {
  // Made on the loop's thread on first use and used only there; never destroyed, since
  // requests may still run when the process ends. A failed making is tried again next time.
  static http::LoopClient* client = nullptr;
  if (!client) {
    if (auto made = http::LoopClient::create(http::ClientOptions{}, g_main_context_default()))
      client = made.value().release();
  }
  const auto port = bridge_port();
  // Starting the bridge waits for its handshake: that belongs on a task, as does any relay
  // while no loop client could be made.
  if (port == 0 || !client)
    return proxy_request_on_task(std::move(path), std::move(method), std::move(body), std::move(document),
                                 std::move(done));
  auto arrived = std::make_shared<bool>(false);
  auto request = relay_request(port, path, method, body, arrived);
  if (!request) return done(Result<std::string>::err(request.error()));
  auto held = hold_relay_descriptors(kLoopRelayDescriptors);
  if (!held) return done(Result<std::string>::err("请求失败: " + held.error()));
  // The watch on the page that asked, taken back once the relay has answered.
  auto watch = std::make_shared<std::uint64_t>(0);
  const auto id = client->start(std::move(request.value()), [arrived, held = std::move(held.value()), document, watch,
                                                            done = std::move(done)](Result<http::Response> response) mutable {
    if (document) document->forget(*watch);
    held.reset();  // the connection is done with
    if (response && response.value().body.size() > kLoopReplyLimit) {
      shell::spawn_task([arrived, done = std::move(done), response = std::move(response)]() mutable {
        done(relay_reply(std::move(response), *arrived));
      });
      return;
    }
    done(relay_reply(std::move(response), *arrived));
  });
  if (document) *watch = document->on_end([id] { client->cancel(id); });
}

void post_bridge(std::string_view path) {
  const auto port = bridge_port();
  if (port == 0) return;
  http::ClientOptions options;
  options.use_environment_proxy = true;
  options.timeout = std::chrono::seconds(8);
  auto client = http::Client::create(options);
  if (!client) return;
  http::Request request;
  request.method = "POST";
  request.url = bridge_url(port, path);
  if (auto token = bridge_token()) request.headers.emplace_back("X-Bridge-Token", *token);
  (void)client.value()->send(request);
}

}  // namespace vantorix
