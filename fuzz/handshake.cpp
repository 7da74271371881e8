// The bridge's handshake lines: a port line is read exactly when it is "BRIDGE_PORT="
// followed by an optional "+" and decimal digits worth at most 65535, and to that value; a
// token line gives exactly the text after "BRIDGE_TOKEN=". A port it reads, printed
// again, reads to the same port.
#include <optional>
#include <string>

#include "bridge/bridge_handshake.h"
#include "check.h"

namespace {

// The value of "[+]digits", or nullopt when `rest` is not of that form or exceeds 65535.
std::optional<unsigned> port_value(std::string_view rest) {
  if (rest.starts_with('+')) rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  unsigned long value = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<unsigned>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto line = vantorix::fuzz::as_text(data, size);
  const std::string shown = vantorix::fuzz::printable(line);

  constexpr std::string_view kPort = "BRIDGE_PORT=";
  const auto port = vantorix::parse_port_line(line);
  const auto expected = line.starts_with(kPort) ? port_value(line.substr(kPort.size())) : std::nullopt;
  FUZZ_CHECK(port.has_value() == expected.has_value(), shown + (port ? " read as a port" : " refused"));
  if (port) {
    FUZZ_CHECK(*port == *expected, shown + " read as " + std::to_string(*port));
    FUZZ_CHECK(vantorix::parse_port_line(std::string(kPort) + std::to_string(*port)) == port,
               "port " + std::to_string(*port) + " printed again");
  }

  constexpr std::string_view kToken = "BRIDGE_TOKEN=";
  const auto token = vantorix::parse_token_line(line);
  FUZZ_CHECK(token.has_value() == line.starts_with(kToken), shown);
  if (token) FUZZ_CHECK(*token == line.substr(kToken.size()), shown + " gave " + vantorix::fuzz::printable(*token));
  return 0;
}
