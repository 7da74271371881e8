/*
 * Trims code points with the White_Space property from both ends of UTF-8 text and returns a view
 * into the input, copying nothing; decoding assumes valid UTF-8, which is_valid_utf8 lets callers
 * check first.
 */
#include "common/unicode_trim.h"

#include <cstdint>

#include "common/text.h"

namespace vantorix {

namespace {

bool is_white_space(std::uint32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Decodes the code point starting at `i` of valid UTF-8 text; sets `len`.
std::uint32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto c = static_cast<std::uint8_t>(s[i]);
  if (c < 0x80) { len = 1; return c; }
  len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  // A sequence cut off at the end reads as one byte of U+FFFD, which is not white space, so
  // trimming stops there.
  if (i + len > s.size()) { len = 1; return 0xFFFD; }
  std::uint32_t cp = c & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<std::uint8_t>(s[i + k]) & 0x3F);
  return cp;
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t len = 1;
    if (!is_white_space(decode_at(s, begin, len))) break;
    begin += len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Steps back over continuation bytes (10xxxxxx) to the lead byte of the last code point, never
    // past begin: for a trailing U+3000 (E3 80 80) it moves back two bytes.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<std::uint8_t>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t len = 1;
    if (!is_white_space(decode_at(s, start, len))) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

bool is_valid_utf8(std::string_view bytes) { return text::is_valid_utf8(bytes); }

}  // namespace vantorix
