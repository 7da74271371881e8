// UTF-8 to UTF-16 for the wide system calls.
#include "common/text.h"
#include "platform/platform.h"

namespace vantorix::platform {

// Decodes each UTF-8 sequence to its code point and writes it as one UTF-16 unit, or as a
// surrogate pair above U+FFFF, then appends a terminating zero.
std::u16string to_wide_nul(std::string_view utf8) {
  const std::string valid = text::to_valid_utf8(utf8);
  std::u16string out;
  // A sequence of 1 to 3 bytes yields one unit and a 4-byte one yields two, so the output never
  // exceeds the bytes plus the zero.
  out.reserve(valid.size() + 1);
  for (std::size_t i = 0; i < valid.size();) {
    const auto lead = static_cast<unsigned char>(valid[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t cp = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
    for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
    i += length;
    // For example, U+1F600 minus 0x10000 is 0xF600, which gives the high unit 0xD800+0x3D=0xD83D
    // and the low unit 0xDC00+0x200=0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  out.push_back(u'\0');
  return out;
}

}  // namespace vantorix::platform
