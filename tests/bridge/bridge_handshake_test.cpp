/*
 * Checks the two handshake line parsers and the Unicode trimming applied before them. Port lines
 * are trimmed first and then parsed: only an exact, case-sensitive BRIDGE_PORT= prefix followed by
 * one optional plus sign and decimal digits from 0 to 65535 gives a port. Leading zeros pass,
 * while signs, overflow and inner spaces give nullopt. A token line keeps everything after its
 * prefix.
 */
#include "bridge/bridge_handshake.h"

#include <gtest/gtest.h>

#include "common/unicode_trim.h"

namespace vantorix {
namespace {

// One expected parse; port is nullopt where the line must be rejected.
struct PortCase {
  const char* line;  // as the bridge prints it, before trimming
  std::optional<std::uint16_t> port;
};

TEST(BridgeHandshake, PortLinesAfterTrimming) {
  const PortCase cases[] = {
      {"BRIDGE_PORT=8080", 8080},
      {"  BRIDGE_PORT=+08080\r", 8080},
      {"\xE3\x80\x80" "BRIDGE_PORT=65535\t", 65535},  // ideographic space
      {"BRIDGE_PORT=0", 0},
      {"BRIDGE_PORT=0000000000000000000123", 123},
      {"BRIDGE_PORT=", std::nullopt},
      {"BRIDGE_PORT=+", std::nullopt},
      {"BRIDGE_PORT=-1", std::nullopt},
      {"BRIDGE_PORT=70000", std::nullopt},
      {"BRIDGE_PORT=65536", std::nullopt},
      {"BRIDGE_PORT=99999999999999999999", std::nullopt},
      {"BRIDGE_PORT=80 81", std::nullopt},
      {"BRIDGE_PORT=++80", std::nullopt},
      {"BRIDGE_PORT= 80", std::nullopt},
      {"bridge_port=80", std::nullopt},
      {"X BRIDGE_PORT=80", std::nullopt},
  };
  for (const auto& c : cases) {
    // Only the ends are trimmed, so CR, tab and ideographic space vanish, but a space after the
    // equals sign stays and rejects the line; the line is streamed to name a failing case.
    EXPECT_EQ(parse_port_line(trim_unicode_whitespace(c.line)), c.port) << c.line;
  }
}

TEST(BridgeHandshake, TokenLineIsTheWholeRest) {
  EXPECT_EQ(parse_token_line("BRIDGE_TOKEN=abc def"), "abc def");
  // An empty rest is an empty token, unlike a line without the prefix, which gives nullopt.
  EXPECT_EQ(parse_token_line("BRIDGE_TOKEN="), "");
  EXPECT_EQ(parse_token_line(trim_unicode_whitespace("BRIDGE_TOKEN=t0k \r")), "t0k");
  EXPECT_EQ(parse_token_line("BRIDGE_TOKEN"), std::nullopt);
  EXPECT_EQ(parse_token_line("bridge_token=x"), std::nullopt);
}

TEST(UnicodeTrim, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_unicode_whitespace(" \t\r\n\xC2\xA0x y\xE2\x80\x83\xE3\x80\x80"), "x y");
  EXPECT_EQ(trim_unicode_whitespace("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");  // zero-width space is no white space
  EXPECT_EQ(trim_unicode_whitespace("   "), "");
  // Multi-byte characters are kept whole; only the trailing ASCII space goes.
  EXPECT_EQ(trim_unicode_whitespace("中文 "), "中文");
}

}  // namespace
}  // namespace vantorix
