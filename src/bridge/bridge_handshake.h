#pragma once
// The two lines a bridge prints on its standard output when it starts:
// "BRIDGE_PORT=<port>" and then "BRIDGE_TOKEN=<token>".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantorix {

// The port of a trimmed line that begins with "BRIDGE_PORT=" and whose whole rest is an
// optional "+" and decimal digits worth at most 65535 (leading zeros allowed).
std::optional<std::uint16_t> parse_port_line(std::string_view trimmed);
// The token of a trimmed line that begins with "BRIDGE_TOKEN=" (possibly empty).
std::optional<std::string> parse_token_line(std::string_view trimmed);

}  // namespace vantorix
