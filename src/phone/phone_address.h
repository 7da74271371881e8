#pragma once
// Cleaning of hand-typed phone-agent addresses into a base URL of scheme, host and port.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace vantorix {

// The port of a phone agent, added for local hosts when the address names none.
inline constexpr std::uint16_t kPhoneAgentDefaultPort = 9527;

// "http[s]://host[:port]" without a trailing "/", or the error code "missing_base_url" or
// "invalid_phone_base_url".
Result<std::string> normalize_phone_base_url(std::string_view input);

// True for "localhost" (any ASCII case), private or loopback IPv4 in dotted decimal
// (10/8, 127/8, 172.16/12, 192.168/16) and the IPv6 loopback. `host` has no brackets.
bool is_local_host(std::string_view host);

}  // namespace vantorix
