#pragma once
// Trimming of Unicode white space (the White_Space property) at both ends of UTF-8 text.
#include <string_view>

namespace vantorix {

std::string_view trim_unicode_whitespace(std::string_view text);
// True when the bytes are valid UTF-8.
bool is_valid_utf8(std::string_view bytes);

}  // namespace vantorix
