#pragma once
// Small text rules of the distribution code.
#include <string>
#include <string_view>

namespace vantorix::dist {

// Removes leading and trailing Unicode white space (not only ASCII) from UTF-8 text.
std::string_view trim_unicode_space(std::string_view s);
bool is_valid_utf8(std::string_view s);

}  // namespace vantorix::dist
