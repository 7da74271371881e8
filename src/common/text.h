#pragma once
// Text helpers shared by the native half.
#include <string>
#include <string_view>

namespace vantorix::text {

// Decodes bytes as UTF-8, replacing every invalid sequence with U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

}  // namespace vantorix::text
