#pragma once
// Content-security-policy source expressions for scripts: of a script file's bytes, and of
// the inline script elements of an HTML page.
#include <string>
#include <string_view>
#include <vector>

namespace vantorix::context {

// "'sha256-" + standard Base64 (with padding) of the SHA-256 digest + "'".
std::string sha256_source_expression(std::string_view bytes);

// The text of every inline script element of an HTML page (a script element without a src
// attribute), with CRLF and lone CR turned into LF, which is the text browsers hash: a
// checkout with CRLF line ends must not block the page's inline scripts.
std::vector<std::string> inline_script_texts(std::string_view html);

// The hashes of a page's inline scripts.
std::vector<std::string> inline_script_hashes(std::string_view html);

}  // namespace vantorix::context
