#include "common/text.h"

#include <cstdint>

namespace vantorix::text {

std::string to_valid_utf8(std::string_view in) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const auto c = static_cast<std::uint8_t>(in[i]);
    std::size_t len = 0;
    std::uint32_t min = 0;
    if (c < 0x80) { out.push_back(static_cast<char>(c)); ++i; continue; }
    if (c >= 0xC2 && c <= 0xDF) { len = 2; min = 0x80; }
    else if (c >= 0xE0 && c <= 0xEF) { len = 3; min = 0x800; }
    else if (c >= 0xF0 && c <= 0xF4) { len = 4; min = 0x10000; }
    else { out += kReplacement; ++i; continue; }
    std::uint32_t cp = c & (0xFF >> (len + 1));
    std::size_t j = 1;
    for (; j < len && i + j < in.size(); ++j) {
      const auto cc = static_cast<std::uint8_t>(in[i + j]);
      if ((cc & 0xC0) != 0x80) break;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (j < len || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      // Maximal subpart: replace the bytes examined so far (at least one) with one U+FFFD.
      out += kReplacement;
      i += (j == 0 ? 1 : j);
      continue;
    }
    out.append(in.substr(i, len));
    i += len;
  }
  return out;
}

std::string size_limit_text(std::uint64_t bytes) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace vantorix::text
