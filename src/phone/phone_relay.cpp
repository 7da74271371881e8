#include "phone/phone_relay.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "common/http_client.h"
#include "common/url.h"
#include "bridge/bridge_relay.h"
#include "phone/phone_address.h"
#include "common/unicode_trim.h"

namespace vantorix {
namespace {

// Full Unicode upper-casing, as far as it can produce an accepted method: ASCII letters,
// and the two code points whose upper case is ASCII text made of letters of the accepted
// methods (U+017F long s -> "S"; U+FB05 and U+FB06, the st ligatures -> "ST"). Any other
// non-ASCII character keeps the result from matching, as its upper case would.
std::string upper_case_method(std::string_view method) {
  std::string out;
  for (std::size_t i = 0; i < method.size();) {
    const auto c = static_cast<unsigned char>(method[i]);
    if (c < 0x80) {
      out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c);
      ++i;
    } else if (method.substr(i, 2) == "\xC5\xBF") {
      out += 'S';
      i += 2;
    } else if (method.substr(i, 3) == "\xEF\xAC\x85" || method.substr(i, 3) == "\xEF\xAC\x86") {
      out += "ST";
      i += 3;
    } else {
      out += static_cast<char>(c);  // stays non-ASCII
      ++i;
    }
  }
  return out;
}

bool has_cr_or_lf(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// What an HTTP client must refuse to write into a request head: a name that is not an
// RFC 9110 token, a value with control characters other than tab.
bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::optional<std::string> refused_header(const http::Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return is_token_char(c); })) {
      return "invalid header name: " + name;
    }
    for (unsigned char c : value) {
      if ((c < 0x20 && c != '\t') || c == 0x7F) return "invalid header value for " + name;
    }
  }
  return std::nullopt;
}

// The request target as the page wrote it: bytes that may stand in a request target are
// kept as they are (percent-escapes included, so that a signed path and query arrive
// unchanged); only bytes that cannot appear there (controls, blanks, non-ASCII, and
// " < > \ ^ ` { | }) are percent-encoded.
std::string request_target_text(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (c <= 0x20 || c >= 0x7F || std::string_view("\"<>\\^`{|}").find(static_cast<char>(c)) != std::string_view::npos) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

std::string invalid_phone_header_error() { return "invalid_phone_header"; }

std::chrono::milliseconds phone_request_timeout(std::optional<std::uint64_t> timeout_ms) {
  if (!timeout_ms) return std::chrono::milliseconds(30000);
  return std::chrono::milliseconds(std::clamp<std::uint64_t>(*timeout_ms, 1000, 615000));
}

Result<std::string> phone_proxy_request(const shell::Invocation& call) {
  using R = Result<std::string>;
  const std::string base_url = shell::require_string(call, "baseUrl");
  const std::string path = shell::require_string(call, "path");
  const std::string method = shell::require_string(call, "method");
  const std::string token_arg = shell::require_string(call, "token");
  const auto body = shell::optional_string(call, "body");
  const auto timeout_ms = shell::optional_u64(call, "timeoutMs");
  const auto extra_headers = shell::optional_string_map(call, "extraHeaders");

  const std::string token(trim_unicode_whitespace(token_arg));
  if (token.empty()) return R::err("missing_token");

  auto base = normalize_phone_base_url(base_url);
  if (!base) return R::err(base.error());

  std::string_view relative = path;
  while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  const std::string url_text = base.value() + "/" + std::string(relative);
  if (!url::parse(url_text)) return R::err("invalid_phone_url");

  auto client = shared_http_client(phone_client_slot(), "phone_client_failed");
  if (!client) return R::err(client.error());

  const std::string upper = upper_case_method(method);
  if (upper != "GET" && upper != "POST" && upper != "PUT" && upper != "DELETE") {
    return R::err("unsupported_method: " + method);
  }

  http::Request request;
  request.method = upper;
  request.url = request_target_text(url_text);
  request.timeout = phone_request_timeout(timeout_ms);
  // Headers are added, never replaced: a name given twice is sent twice.
  request.headers.emplace_back("Accept", "application/json");
  request.headers.emplace_back("X-AGENT-PHONE-TOKEN", token);
  request.headers.emplace_back("X-MOBRIXA-TOKEN", token);
  if (extra_headers) {
    for (const auto& [raw_name, raw_value] : *extra_headers) {
      const std::string_view name = trim_unicode_whitespace(raw_name);
      const std::string_view value = trim_unicode_whitespace(raw_value);
      if (name.empty() || value.empty()) continue;
      if (has_cr_or_lf(name) || has_cr_or_lf(value)) return R::err(invalid_phone_header_error());
      request.headers.emplace_back(std::string(name), std::string(value));
    }
  }
  if (body) {
    request.body = *body;
    request.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
  }
  if (auto refused = refused_header(request.headers)) return R::err("phone_request_failed: " + *refused);

  bool response_arrived = false;
  request.on_response = [&](const http::Response&) { response_arrived = true; };
  request.max_body = kRelayBodyLimit;
  request.body_budget = relay_bodies_budget();
  // Nobody could read the reply once the page that asked is replaced.
  if (call.document) request.keep_going = [document = call.document] { return !document->ended(); };
  auto held = hold_relay_descriptors(kTaskRelayDescriptors);
  if (!held) return R::err("phone_request_failed: " + held.error());
  auto response = client.value()->send(request);
  if (!response) {
    return R::err((response_arrived ? "phone_response_read_failed: " : "phone_request_failed: ") + response.error());
  }
  // The body becomes the reply without a copy when it is UTF-8 already.
  const long status = response.value().status;
  std::string text = std::move(response.value()).text();
  if (status >= 200 && status <= 299) return R::ok(std::move(text));
  return R::err("[" + std::to_string(status) + "] " + text);
}

}  // namespace vantorix
