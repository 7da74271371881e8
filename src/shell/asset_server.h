#pragma once
// What the custom scheme answers for a request of the page: the embedded file found by the
// lookup order, its media type, and for HTML pages the policy with nonces and hashes.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell_config.h"

namespace vantorix::shell {

// Placeholders a page may carry; each occurrence becomes a fresh nonce.
inline constexpr std::string_view kScriptNoncePlaceholder = "__VANTORIX_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__VANTORIX_STYLE_NONCE__";

struct ServedAsset {
  int status = 200;
  std::string media_type;
  std::string body;
  std::string csp;  // empty: no Content-Security-Policy header
};

// The request path in table form: query and fragment removed, one trailing "/" removed,
// percent escapes decoded (invalid UTF-8 replaced), leading "/" dropped; empty gives
// "index.html". `uri` may be a whole address ("vantorix://localhost/a?b") or just its path.
std::string asset_request_path(std::string_view uri);

// The media type for a file's key, by its extension.
std::string media_type_for(std::string_view key);

// The configured policy with the nonces and hashes of one page added: "script-src" (or
// "style-src") is taken or created, "'self'" added when missing, then the nonces, then the
// hashes. Directives without additions stay as they are.
std::string build_page_policy(std::string_view csp, const std::vector<std::string>& script_nonces,
                              const std::vector<std::string>& script_hashes,
                              const std::vector<std::string>& style_nonces = {},
                              const std::vector<std::string>& style_hashes = {});

// Replaces every occurrence of `placeholder` in `text` with a fresh number from `next_nonce`
// (decimal); answers the numbers in order.
std::vector<std::string> replace_nonces(std::string& text, std::string_view placeholder,
                                        const std::function<std::uint64_t()>& next_nonce);

// A nonce from the system's secure random source.
std::uint64_t secure_random_u64();

// Answers one request: lookup order path, path + ".html", path + "/index.html", "index.html";
// status 500 "asset not found: " + path when nothing is found.
ServedAsset serve_asset(const AssetSource& assets, std::string_view csp, std::string_view uri,
                        const std::function<std::uint64_t()>& next_nonce = secure_random_u64);

}  // namespace vantorix::shell
