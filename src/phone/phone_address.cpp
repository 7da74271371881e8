#include "phone/phone_address.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/url.h"
#include "common/unicode_trim.h"

namespace vantorix {
namespace {

// The two error texts are returned as the error value itself, so callers compare against these
// exact strings.
const char kMissingBaseUrl[] = "missing_base_url";
const char kInvalidBaseUrl[] = "invalid_phone_base_url";

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // Advancing past the inserted text keeps a replacement from being searched again.
  for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

std::size_t utf8_length(unsigned char lead) {
  // Continuation and invalid bytes count as length 1, so a stray byte is stepped over alone.
  return lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
}

std::string remove_unicode_whitespace(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    // The clamp keeps a sequence cut short at the end of the text inside it.
    std::size_t len = std::min(utf8_length(static_cast<unsigned char>(text[i])), text.size() - i);
    std::string_view cp = text.substr(i, len);
    // A code point is dropped only when trimming leaves nothing of it, that is, when it is
    // whitespace.
    if (!trim_unicode_whitespace(cp).empty()) out += cp;
    i += len;
  }
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// A letter followed by letters, digits, "+", "-" or ".".
bool is_valid_scheme(std::string_view s) {
  if (s.empty() || !is_ascii_alpha(s[0])) return false;
  for (char c : s) {
    if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// "http:/x" and "https:/x" (one slash, or three and more) become "http://x".
std::string repair_scheme_slashes(std::string text) {
  const std::string lowered = ascii_lower(text);
  for (std::string_view scheme : {"http:/", "https:/"}) {
    if (lowered.rfind(scheme, 0) == 0 && lowered.rfind(std::string(scheme) + "/", 0) != 0) {
      std::size_t rest = scheme.size();
      while (rest < text.size() && text[rest] == '/') ++rest;
      return std::string(scheme) + "/" + text.substr(rest);
    }
  }
  return text;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> groups;
  std::size_t start = 0;
  // Empty groups are kept: "a..b" gives "a", "", "b", and "" gives one empty group.
  for (std::size_t pos; (pos = s.find('.', start)) != std::string_view::npos; start = pos + 1) {
    groups.push_back(s.substr(start, pos - start));
  }
  groups.push_back(s.substr(start));
  return groups;
}

// Any number of brackets is removed from either end, so "[::1]" gives "::1".
std::string_view strip_brackets(std::string_view host) {
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  return host;
}

// An address like "192.168.1.l0" (a letter typed for a digit) or "a1.b2.c3.d" is refused.
bool looks_mistyped(std::string_view serialized_host) {
  // "192.168.1.l0" has a letter and four groups with a digit, so it is refused. "example.com" has
  // two groups and passes. All-digit "10.0.1" has three groups and is refused. A host with ":"
  // returns false at once.
  const std::string host = ascii_lower(strip_brackets(serialized_host));
  bool has_letter_or_dash = false;
  for (char c : host) {
    if (is_ascii_alpha(c) || c == '-') {
      has_letter_or_dash = true;
    } else if (!is_ascii_digit(c) && c != '.') {
      return false;  // IPv6 and the like are not looked at
    }
  }
  const auto groups = split_dots(host);
  if (!has_letter_or_dash) {
    // A host of digits and dots must be four non-empty groups, so "192.168..1" is refused.
    if (groups.size() != 4) return true;
    for (auto g : groups) {
      if (g.empty()) return true;
    }
    return false;
  }
  if (groups.size() != 4) return false;
  int with_digit = 0;
  for (auto g : groups) {
    for (char c : g) {
      if (is_ascii_digit(c)) {
        ++with_digit;
        break;
      }
    }
  }
  // With letters present, four groups of which three or more hold a digit count as a mistyped IPv4
  // address.
  return with_digit >= 3;
}

// Four decimal numbers from 0 to 255 (no signs, no leading zeros).
std::optional<std::vector<unsigned>> dotted_decimal(std::string_view host) {
  const auto groups = split_dots(host);
  if (groups.size() != 4) return std::nullopt;
  std::vector<unsigned> octets;
  for (auto g : groups) {
    // "0" is allowed but "01" is not, and the size limit of 3 keeps v below 1000 before the 255
    // check.
    if (g.empty() || g.size() > 3 || (g.size() > 1 && g[0] == '0')) return std::nullopt;
    unsigned v = 0;
    for (char c : g) {
      if (!is_ascii_digit(c)) return std::nullopt;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 255) return std::nullopt;
    octets.push_back(v);
  }
  return octets;
}

}  // namespace

bool is_local_host(std::string_view host) {
  if (ascii_lower(host) == "localhost") return true;
  if (auto octets = dotted_decimal(host)) {
    const auto& o = *octets;
    // The 172 range is 172.16 to 172.31; 169.254 and other addresses are not local.
    return o[0] == 10 || o[0] == 127 || (o[0] == 192 && o[1] == 168) || (o[0] == 172 && o[1] >= 16 && o[1] <= 31);
  }
  // An IPv6 address in text form; the URL parser's IPv6 reader decides what it is.
  if (host.find(':') == std::string_view::npos) return false;
  for (char c : host) {
    if (!is_ascii_digit(c) && !is_ascii_alpha(c) && c != ':' && c != '.') return false;
  }
  auto url = url::parse("http://[" + std::string(host) + "]/");
  // A longer spelling of the loopback counts whenever the parser serializes the host as "[::1]".
  return url && url->host == "[::1]";
}

Result<std::string> normalize_phone_base_url(std::string_view input) {
  using R = Result<std::string>;
  std::string text(trim_unicode_whitespace(input));
  // Full-width colon and slash from East Asian input methods become ASCII.
  text = replace_all(std::move(text), "\uFF1A", ":");
  text = replace_all(std::move(text), "\uFF0F", "/");
  // The ideographic, full-width and half-width full stops become ".".
  for (std::string_view stop : {"\u3002", "\uFF0E", "\uFF61"}) text = replace_all(std::move(text), stop, ".");
  text = remove_unicode_whitespace(text);
  if (text.empty()) return R::err(kMissingBaseUrl);

  text = repair_scheme_slashes(std::move(text));
  if (text.rfind("//", 0) == 0) text = "http:" + text;
  const auto sep = text.find("://");
  if (sep == std::string::npos || sep == 0 || !is_valid_scheme(std::string_view(text).substr(0, sep))) {
    text = "http://" + text;
  }

  auto url = url::parse(text);
  if (!url || (url->scheme != "http" && url->scheme != "https") || !url->host || url->host->empty()) {
    return R::err(kInvalidBaseUrl);
  }
  // The check runs on the parser's serialized host, not on the typed text.
  if (looks_mistyped(*url->host)) return R::err(kInvalidBaseUrl);
  if (!url->port && is_local_host(strip_brackets(*url->host)) && !url->set_port(kPhoneAgentDefaultPort)) {
    return R::err(kInvalidBaseUrl);
  }
  // Only scheme, host and port are left to serialize.
  url->clear_credentials();
  url->path = "/";
  url->query.reset();
  url->fragment.reset();
  std::string base = url->href();
  while (!base.empty() && base.back() == '/') base.pop_back();
  return R::ok(std::move(base));
}

}  // namespace vantorix
