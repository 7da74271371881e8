#include "bootstrap/dist_text.h"

#include <cstdint>

#include "common/text.h"

namespace vantorix::dist {

namespace {

bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Length of the UTF-8 sequence starting at a lead byte (1 for anything else).
std::size_t sequence_length(unsigned char c) {
  if (c >= 0xF0) return 4;
  if (c >= 0xE0) return 3;
  if (c >= 0xC0) return 2;
  return 1;
}

std::uint32_t decode_at(std::string_view s, std::size_t i, std::size_t len) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (len == 1) return c;
  std::uint32_t cp = c & (0xFF >> (len + 1));
  for (std::size_t j = 1; j < len; ++j) cp = (cp << 6) | (static_cast<unsigned char>(s[i + j]) & 0x3F);
  return cp;
}

}  // namespace

bool is_valid_utf8(std::string_view s) { return text::is_valid_utf8(s); }

std::string_view trim_unicode_space(std::string_view s) {
  // Leading: walk code points forward.
  std::size_t start = 0;
  while (start < s.size()) {
    const std::size_t len = sequence_length(static_cast<unsigned char>(s[start]));
    if (start + len > s.size() || !is_white_space(decode_at(s, start, len))) break;
    start += len;
  }
  // Trailing: find the lead byte of the last code point.
  std::size_t end = s.size();
  while (end > start) {
    std::size_t lead = end - 1;
    while (lead > start && (static_cast<unsigned char>(s[lead]) & 0xC0) == 0x80) --lead;
    const std::size_t len = end - lead;
    if (len != sequence_length(static_cast<unsigned char>(s[lead])) || !is_white_space(decode_at(s, lead, len))) break;
    end = lead;
  }
  return s.substr(start, end - start);
}

}  // namespace vantorix::dist
