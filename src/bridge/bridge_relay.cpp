#include "bridge/bridge_relay.h"

#include <chrono>

#include "bridge/bridge_process.h"
#include "common/url.h"

namespace vantorix {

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

Result<std::string> proxy_request(const std::string& path, const std::string& method,
                                  const std::optional<std::string>& body) {
  using R = Result<std::string>;
  auto port = bridge_port();
  if (port == 0) {
    auto started = ensure_bridge_started();
    if (!started) return R::err(started.error());
    port = bridge_port();
    if (port == 0) return R::err("Bridge 未启动");
  }
  const std::string url = bridge_url(port, path);
  auto client = shared_http_client(bridge_client_slot(), "bridge_client_failed");
  if (!client) return R::err(client.error());
  if (method != "GET" && method != "POST" && method != "PUT") return R::err("不支持的方法: " + method);

  http::Request request;
  request.method = method;
  request.url = url;
  if (body) {
    request.body = *body;
    request.headers.emplace_back("Content-Type", "application/json");
  }
  if (auto token = bridge_token()) request.headers.emplace_back("X-Bridge-Token", *token);
  bool response_arrived = false;
  request.on_response = [&](const http::Response&) { response_arrived = true; };
  request.max_body = kRelayBodyLimit;

  auto response = client.value()->send(request);
  if (!response) return R::err((response_arrived ? "读取响应失败: " : "请求失败: ") + response.error());
  // The body becomes the reply without a copy when it is UTF-8 already.
  const long status = response.value().status;
  std::string text = std::move(response.value()).text();
  if (status >= 200 && status <= 299) return R::ok(std::move(text));
  return R::err("[" + std::to_string(status) + "] " + text);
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
