/*
 * Parses the bridge's two start-up lines: the port line, with its value checked after each digit,
 * and the token line, whose rest is kept whole.
 */
#include "bridge/bridge_handshake.h"

namespace vantorix {

std::optional<std::uint16_t> parse_port_line(std::string_view line) {
  constexpr std::string_view kPrefix = "BRIDGE_PORT=";
  if (line.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  std::string_view rest = line.substr(kPrefix.size());
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  // A lone "+" leaves nothing here and is refused, as is an empty rest.
  if (rest.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking after every digit bounds the value below 655360, so the 32-bit sum never wraps:
    // "65536" fails at its fifth digit.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::optional<std::string> parse_token_line(std::string_view line) {
  constexpr std::string_view kPrefix = "BRIDGE_TOKEN=";
  if (line.size() < kPrefix.size() || line.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  return std::string(line.substr(kPrefix.size()));
}

}  // namespace vantorix
