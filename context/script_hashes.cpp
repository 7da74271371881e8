/*
 * Finds the inline script elements of an HTML page and turns each script's text into a
 * content-security-policy SHA-256 source expression. The scan looks for "<script"
 * case-insensitively and walks the start tag, jumping over quoted attribute values. It then takes
 * the text up to the next "</script". Scripts whose start tag names a src attribute are skipped.
 * The text of each remaining script has its line ends turned into LF, and inline_script_hashes
 * hashes these texts in document order.
 */
#include "script_hashes.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>

namespace vantorix::context {
namespace {

std::string base64(const unsigned char* data, std::size_t size) {
  // Four output characters per started group of three input bytes, so the 32-byte digest gets 11
  // groups, or 44 characters; the string is then cut to the count the encoder reports.
  std::string out(4 * ((size + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Only `text` is lowered, so `word` must be given in lowercase.
bool iequals_at(std::string_view text, std::size_t pos, std::string_view word) {
  if (pos + word.size() > text.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (lower(text[pos + i]) != word[i]) return false;
  }
  return true;
}

std::size_t ifind(std::string_view text, std::string_view word, std::size_t from) {
  for (std::size_t i = from; i + word.size() <= text.size(); ++i) {
    if (iequals_at(text, i, word)) return i;
  }
  return std::string_view::npos;
}

// True when the attributes of a start tag name a "src" attribute.
bool has_src_attribute(std::string_view attributes) {
  std::size_t i = 0;
  while (i < attributes.size()) {
    // Both whitespace and '/' separate attributes.
    while (i < attributes.size() && (std::isspace(static_cast<unsigned char>(attributes[i])) || attributes[i] == '/'))
      ++i;
    const std::size_t start = i;
    while (i < attributes.size() && !std::isspace(static_cast<unsigned char>(attributes[i])) && attributes[i] != '=' &&
           attributes[i] != '/')
      ++i;
    const auto name = attributes.substr(start, i - start);
    // The exact length of three keeps names such as "srcset" from counting, and "SRC" matches
    // because the comparison ignores case.
    if (name.size() == 3 && iequals_at(name, 0, "src")) return true;
    while (i < attributes.size() && std::isspace(static_cast<unsigned char>(attributes[i]))) ++i;
    if (i < attributes.size() && attributes[i] == '=') {
      ++i;
      while (i < attributes.size() && std::isspace(static_cast<unsigned char>(attributes[i]))) ++i;
      if (i < attributes.size() && (attributes[i] == '"' || attributes[i] == '\'')) {
        const char quote = attributes[i++];
        while (i < attributes.size() && attributes[i] != quote) ++i;
        // Steps past the closing quote; with an unclosed quote, i ends past the end and the outer
        // loop stops.
        ++i;
      } else {
        while (i < attributes.size() && !std::isspace(static_cast<unsigned char>(attributes[i]))) ++i;
      }
    }
    // Keeps the loop moving when no name was read, as with a leading "=".
    if (i == start) ++i;  // a stray character; step over it
  }
  return false;
}

std::string normalize_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      // "a\r\nb" and "a\rb" both become "a\nb".
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace

std::string sha256_source_expression(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return "'sha256-" + base64(digest, sizeof digest) + "'";
}

std::vector<std::string> inline_script_texts(std::string_view html) {
  std::vector<std::string> scripts;
  std::size_t pos = 0;
  while ((pos = ifind(html, "<script", pos)) != std::string_view::npos) {
    // 7 is the length of "<script".
    const std::size_t after_name = pos + 7;
    // "<scripts>" or "<script-x>" is another element.
    if (after_name < html.size() && !std::isspace(static_cast<unsigned char>(html[after_name])) &&
        html[after_name] != '>' && html[after_name] != '/') {
      pos = after_name;
      continue;
    }
    // The end of the start tag, skipping quoted attribute values.
    std::size_t i = after_name;
    char quote = 0;
    // A '>' inside a quoted value does not end the tag, as in <script data-x="a>b">.
    while (i < html.size() && (quote || html[i] != '>')) {
      if (quote && html[i] == quote) {
        quote = 0;
      } else if (!quote && (html[i] == '"' || html[i] == '\'')) {
        quote = html[i];
      }
      ++i;
    }
    // A start tag or script element left open ends the scan, and that script is not returned.
    if (i >= html.size()) break;
    const auto attributes = html.substr(after_name, i - after_name);
    const std::size_t body = i + 1;
    const std::size_t close = ifind(html, "</script", body);
    if (close == std::string_view::npos) break;
    // "<script>\r\nx</script>" gives "\nx".
    if (!has_src_attribute(attributes)) scripts.push_back(normalize_newlines(html.substr(body, close - body)));
    // 8 is the length of "</script"; the search resumes after it.
    pos = close + 8;
  }
  return scripts;
}

std::vector<std::string> inline_script_hashes(std::string_view html) {
  std::vector<std::string> hashes;
  for (const auto& text : inline_script_texts(html)) hashes.push_back(sha256_source_expression(text));
  return hashes;
}

}  // namespace vantorix::context
