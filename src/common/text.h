#pragma once
// Text helpers shared by the native half.
#include <cstdint>
#include <string>
#include <string_view>

namespace vantorix::text {

// Decodes bytes as UTF-8, replacing every invalid sequence with U+FFFD.
std::string to_valid_utf8(std::string_view bytes);
// True when the bytes are valid UTF-8 (checked without a copy).
bool is_valid_utf8(std::string_view bytes);

// A size limit as people read it: "16 MiB" when it is whole mebibytes, else "1000 bytes".
std::string size_limit_text(std::uint64_t bytes);

}  // namespace vantorix::text
