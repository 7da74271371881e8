#pragma once
// A URL parser after the WHATWG URL Standard, for what the launcher needs: the special
// schemes http, https and file in full (hosts with IDNA through libidn2, IPv4 in all its
// number forms, IPv6 with compression, percent-encoding of each component), and every
// other scheme far enough to parse it (opaque paths, opaque hosts) so that callers can
// reject it by scheme.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace vantorix::url {

struct Url {
  std::string scheme;    // lower case, without ":"
  std::string username;  // percent-encoded
  std::string password;  // percent-encoded
  // The serialised host: a lower-case (ASCII) domain, an IPv4 address in dotted decimal,
  // an IPv6 address in square brackets, an opaque host, or "" (empty host). Absent when
  // the URL has no host at all (for example "mailto:x").
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;  // absent when none is given or it is the scheme's default
  // The serialised path: "/a/b" for a hierarchical path (may be "" for non-special URLs),
  // the opaque text itself when `opaque_path` is set.
  std::string path;
  bool opaque_path = false;
  std::optional<std::string> query;     // without "?", percent-encoded
  std::optional<std::string> fragment;  // without "#", percent-encoded

  // The whole URL as the standard serialises it.
  std::string href() const;
  // The pieces the way the standard's URL class exposes them.
  std::string protocol() const;  // scheme + ":"
  std::string hostname() const;  // host or ""
  std::string host_and_port() const;  // hostname, plus ":" and the port when there is one
  std::string pathname() const;
  std::string search() const;  // "" or "?" + query (empty query gives "")
  std::string hash() const;    // "" or "#" + fragment (empty fragment gives "")
  std::string origin() const;  // "null" for schemes without a tuple origin

  bool is_special() const;
  bool has_credentials() const { return !username.empty() || !password.empty(); }

  // Setters with the standard's rules (return false when the URL cannot take the value,
  // for example a port on a URL without a host or on a file URL).
  bool set_port(std::optional<std::uint16_t> port);
  void clear_credentials();
};

// Parses `input` (optionally against `base`). Leading and trailing C0 controls and spaces
// are stripped, tabs and newlines removed, as the standard does. nullopt on failure.
std::optional<Url> parse(std::string_view input, const Url* base = nullptr);

// Like parse(), with a short description of why the input failed (for example
// "relative URL without a base", "invalid port number", "invalid international domain name").
Result<Url> parse_or_error(std::string_view input, const Url* base = nullptr);

// The default port of a special scheme ("http" 80, "https" 443, "ws" 80, "wss" 443,
// "ftp" 21), or nullopt.
std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace vantorix::url
