#include "common/text.h"

#include <cstdint>

namespace vantorix::text {

namespace {

// The length of the valid UTF-8 sequence that starts at `i`, or 0 when there is none there;
// then `examined` holds how many bytes make the maximal subpart to replace (at least one).
std::size_t sequence_at(std::string_view in, std::size_t i, std::size_t& examined) {
  const auto c = static_cast<std::uint8_t>(in[i]);
  examined = 1;
  if (c < 0x80) return 1;
  std::size_t len = 0;
  std::uint32_t min = 0;
  if (c >= 0xC2 && c <= 0xDF) { len = 2; min = 0x80; }
  else if (c >= 0xE0 && c <= 0xEF) { len = 3; min = 0x800; }
  else if (c >= 0xF0 && c <= 0xF4) { len = 4; min = 0x10000; }
  else return 0;
  std::uint32_t cp = c & (0xFF >> (len + 1));
  std::size_t j = 1;
  for (; j < len && i + j < in.size(); ++j) {
    const auto cc = static_cast<std::uint8_t>(in[i + j]);
    if ((cc & 0xC0) != 0x80) break;
    cp = (cp << 6) | (cc & 0x3F);
  }
  examined = j;
  if (j < len || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

std::string to_valid_utf8(std::string_view in) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    std::size_t examined = 0;
    if (const std::size_t len = sequence_at(in, i, examined)) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      // Maximal subpart: the bytes examined so far become one U+FFFD.
      out += kReplacement;
      i += examined;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view in) {
  std::size_t examined = 0;
  for (std::size_t i = 0; i < in.size();) {
    const std::size_t len = sequence_at(in, i, examined);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string size_limit_text(std::uint64_t bytes) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace vantorix::text
