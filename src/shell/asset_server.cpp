/*
 * Turns a page request into the bytes, media type and policy the custom scheme answers.
 * serve_asset normalizes the address with asset_request_path, tries up to four keys against the
 * AssetSource, and for an HTML hit swaps each nonce placeholder for a fresh number.
 * build_page_policy then merges those nonces and the page's hashes into the configured policy;
 * parse_policy and add_sources run only when there is something to add, so an unchanged policy
 * passes through byte for byte.
 */
#include "shell/asset_server.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "common/text.h"

namespace vantorix::shell {

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An escape needs two characters after the "%", so "a%2Fb" becomes "a/b" while a trailing
    // "a%2" or a non-hex "%zz" stays as written.
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return text::to_valid_utf8(out);
}

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// One directive: its name and its source expressions.
struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

// The first token of each ";" part is the directive name and the rest are its sources; empty parts
// are skipped, and a repeated name gives a second entry rather than a merge.
std::vector<Directive> parse_policy(std::string_view csp) {
  std::vector<Directive> out;
  std::size_t start = 0;
  // The "<=" lets the text after the last ";" be read; an empty policy yields one empty part and
  // no directives.
  while (start <= csp.size()) {
    auto end = csp.find(';', start);
    if (end == std::string_view::npos) end = csp.size();
    std::string part = trim(csp.substr(start, end - start));
    if (!part.empty()) {
      Directive d;
      std::size_t p = 0;
      while (p < part.size()) {
        auto q = part.find_first_of(" \t", p);
        if (q == std::string::npos) q = part.size();
        if (q > p) {
          if (d.name.empty()) d.name = part.substr(p, q - p);
          else d.sources.push_back(part.substr(p, q - p));
        }
        p = q + 1;
      }
      out.push_back(std::move(d));
    }
    start = end + 1;
  }
  return out;
}

void add_sources(std::vector<Directive>& policy, const std::string& name, const std::vector<std::string>& nonces,
                 const std::vector<std::string>& hashes) {
  if (nonces.empty() && hashes.empty()) return;
  auto it = std::find_if(policy.begin(), policy.end(), [&](const Directive& d) { return d.name == name; });
  if (it == policy.end()) {
    policy.push_back({name, {}});
    it = std::prev(policy.end());
  }
  if (std::find(it->sources.begin(), it->sources.end(), "'self'") == it->sources.end())
    it->sources.push_back("'self'");
  for (const auto& n : nonces) it->sources.push_back("'nonce-" + n + "'");
  for (const auto& h : hashes) it->sources.push_back(h);
}

}  // namespace

std::string asset_request_path(std::string_view uri) {
  // Drop "scheme://host" when a whole address is given.
  if (auto sep = uri.find("://"); sep != std::string_view::npos && uri.find_first_of("/?#") == sep + 1) {
    auto rest = uri.substr(sep + 3);
    auto path_start = rest.find_first_of("/?#");
    uri = path_start == std::string_view::npos ? std::string_view{} : rest.substr(path_start);
  }
  if (auto cut = uri.find_first_of("?#"); cut != std::string_view::npos) uri = uri.substr(0, cut);
  // Only one trailing "/" goes, so "docs/" becomes "docs" and can still match "docs.html" or
  // "docs/index.html".
  if (!uri.empty() && uri.back() == '/') uri.remove_suffix(1);
  std::string path = percent_decode(uri);
  if (path.empty()) return "index.html";
  if (path.front() == '/') path.erase(0, 1);
  return path;
}

std::string media_type_for(std::string_view key) {
  auto dot = key.rfind('.');
  auto slash = key.rfind('/');
  std::string ext;
  // The dot must follow the last "/", so "/dir.v2/file" has no extension and gets
  // application/octet-stream; "A.PNG" is lower-cased to give image/png.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    ext = std::string(key.substr(dot + 1));
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  }
  static const std::map<std::string, std::string, std::less<>> types = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"png", "image/png"},
      {"webp", "image/webp"},
      {"ico", "image/vnd.microsoft.icon"},
      {"svg", "image/svg+xml"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"txt", "text/plain; charset=utf-8"},
  };
  auto it = types.find(ext);
  return it == types.end() ? "application/octet-stream" : it->second;
}

std::string build_page_policy(std::string_view csp, const std::vector<std::string>& script_nonces,
                              const std::vector<std::string>& script_hashes,
                              const std::vector<std::string>& style_nonces,
                              const std::vector<std::string>& style_hashes) {
  // With nothing to add the policy is returned untouched, including an empty one, which sends no
  // header.
  if (script_nonces.empty() && script_hashes.empty() && style_nonces.empty() && style_hashes.empty())
    return std::string(csp);
  auto policy = parse_policy(csp);
  add_sources(policy, "script-src", script_nonces, script_hashes);
  add_sources(policy, "style-src", style_nonces, style_hashes);
  // Rebuilt with "; " and single spaces: "default-src 'self'; script-src https:" plus nonce 7
  // gives "default-src 'self'; script-src https: 'self' 'nonce-7'".
  std::string out;
  for (const auto& d : policy) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) out += " " + s;
  }
  return out;
}

std::vector<std::string> replace_nonces(std::string& text, std::string_view placeholder,
                                        const std::function<std::uint64_t()>& next_nonce) {
  std::vector<std::string> nonces;
  std::size_t pos = 0;
  while ((pos = text.find(placeholder, pos)) != std::string::npos) {
    std::string n = std::to_string(next_nonce());
    text.replace(pos, placeholder.size(), n);
    // Searching resumes after the inserted digits, so each placeholder costs exactly one call to
    // next_nonce.
    pos += n.size();
    nonces.push_back(std::move(n));
  }
  return nonces;
}

std::uint64_t secure_random_u64() {
  std::uint64_t v = 0;
  auto* p = reinterpret_cast<unsigned char*>(&v);
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked, so the loop fills the rest; EINTR is retried and
  // any other failure throws.
  while (got < sizeof v) {
    ssize_t n = getrandom(p + got, sizeof v - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("secure random source unavailable");
    }
    got += static_cast<std::size_t>(n);
  }
  return v;
}

ServedAsset serve_asset(const AssetSource& assets, std::string_view csp, std::string_view uri,
                        const std::function<std::uint64_t()>& next_nonce) {
  const std::string path = asset_request_path(uri);
  // The root "/index.html" comes last, so a path missing the first three keys still gets the start
  // page; only without it does the 500 answer apply.
  const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html", "/index.html"};
  for (const auto& key : candidates) {
    auto bytes = assets.get ? assets.get(key) : std::nullopt;
    if (!bytes) continue;
    ServedAsset out;
    out.media_type = media_type_for(key);
    out.body = std::move(*bytes);
    // Only ".html" keys get nonces and a policy; other files leave csp empty.
    if (ends_with(key, ".html")) {
      auto script_nonces = replace_nonces(out.body, kScriptNoncePlaceholder, next_nonce);
      // Script placeholders are replaced first and both kinds draw from the same next_nonce; style
      // hashes are never passed.
      auto style_nonces = replace_nonces(out.body, kStyleNoncePlaceholder, next_nonce);
      auto hashes = assets.csp_hashes ? assets.csp_hashes(key) : std::vector<std::string>{};
      out.csp = build_page_policy(csp, script_nonces, hashes, style_nonces, {});
    }
    return out;
  }
  return {500, "text/plain", "asset not found: " + path, {}};
}

}  // namespace vantorix::shell
