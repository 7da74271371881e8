#include "bootstrap/dist_text.h"

#include <algorithm>
#include <cstdint>

#include "common/text.h"

namespace vantorix::dist {

namespace {

// Code points treated as white space: tab through carriage return, space, next line, no-break
// space, and the Unicode space and line or paragraph separators listed here.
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
  // The mask keeps the payload bits of the lead byte; for len 3 it is 0xFF >> 4 = 0x0F. Example:
  // bytes E2 80 A8 give 0x2, then 0x80, then (0x80 << 6) | 0x28 = 0x2028.
  std::uint32_t cp = c & (0xFF >> (len + 1));
  for (std::size_t j = 1; j < len; ++j) cp = (cp << 6) | (static_cast<unsigned char>(s[i + j]) & 0x3F);
  return cp;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool is_valid_utf8(std::string_view s) { return text::is_valid_utf8(s); }

std::string_view without_user_part(std::string_view authority) {
  const std::size_t at = authority.rfind('@');
  return at == std::string_view::npos ? authority : authority.substr(at + 1);
}

std::string address_for_log(std::string_view address) {
  const std::size_t mark = address.find("://");
  // Only a leading letter followed by letters, digits, "+", "." or "-" up to "://" counts as a
  // scheme; any other text is returned unchanged.
  if (mark == std::string_view::npos || mark == 0 || !is_ascii_letter(address[0])) return std::string(address);
  for (std::size_t i = 1; i < mark; ++i) {
    if (!is_ascii_letter(address[i]) && !is_ascii_digit(address[i]) && address[i] != '+' && address[i] != '.' &&
        address[i] != '-')
      return std::string(address);
  }
  const std::size_t start = mark + 3;
  const std::size_t authority_end = std::min(address.find_first_of("/?#", start), address.size());
  const std::string_view rest = address.substr(authority_end);
  return std::string(address.substr(0, start)) +
         std::string(without_user_part(address.substr(start, authority_end - start))) +
         std::string(rest.substr(0, rest.find_first_of("?#")));
}

std::string_view trim_unicode_space(std::string_view s) {
  // Leading: walk code points forward.
  std::size_t start = 0;
  while (start < s.size()) {
    const std::size_t len = sequence_length(static_cast<unsigned char>(s[start]));
    // A sequence cut off by the end of the text, or a code point that is not white space, ends the
    // leading walk.
    if (start + len > s.size() || !is_white_space(decode_at(s, start, len))) break;
    start += len;
  }
  // Trailing: find the lead byte of the last code point.
  std::size_t end = s.size();
  while (end > start) {
    std::size_t lead = end - 1;
    while (lead > start && (static_cast<unsigned char>(s[lead]) & 0xC0) == 0x80) --lead;
    const std::size_t len = end - lead;
    // A trailing code point is trimmed only when the bytes back to its lead byte match the length
    // that lead byte announces, so a stray continuation byte stops trimming.
    if (len != sequence_length(static_cast<unsigned char>(s[lead])) || !is_white_space(decode_at(s, lead, len))) break;
    end = lead;
  }
  return s.substr(start, end - start);
}

}  // namespace vantorix::dist
