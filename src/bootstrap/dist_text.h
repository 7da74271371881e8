#pragma once
// Small text rules of the distribution code.
#include <string>
#include <string_view>

namespace vantorix::dist {

// Removes leading and trailing Unicode white space (not only ASCII) from UTF-8 text.
std::string_view trim_unicode_space(std::string_view s);
bool is_valid_utf8(std::string_view s);

// The host of an address's authority without its user part: the text after the last "@".
std::string_view without_user_part(std::string_view authority);

// An address as the launcher's own lines name it: without the user part of its authority, its
// query and its fragment (they may carry credentials). A text that is not written
// "scheme://…" (a file path) stays as it is.
std::string address_for_log(std::string_view address);

}  // namespace vantorix::dist
