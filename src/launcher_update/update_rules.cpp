// The self-update's rules on addresses, digests and versions.
#include <cstdlib>
#include <set>

#include "launcher_update/launcher_update.h"
#include "common/unicode_trim.h"

#ifndef VANTORIX_LAUNCHER_UPDATE_DEFAULT_URL
#error "VANTORIX_LAUNCHER_UPDATE_DEFAULT_URL comes from cmake/deployment-update.cmake"
#endif

namespace vantorix {
namespace {

// An environment variable; none when unset or not valid UTF-8.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  // A value that is not valid UTF-8 counts as unset, so callers fall back to the built-in source
  // or to no extra hosts.
  if (!value || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// Only ASCII A–Z change; bytes of multi-byte UTF-8 are 0x80 or above and pass unchanged.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A decimal unsigned 64-bit number with an optional leading "+".
std::optional<std::uint64_t> read_u64(std::string_view s) {
  // "+42" gives 42, while "+" alone leaves nothing and gives none.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // This refuses values past UINT64_MAX. For value 1844674407370955161, digit 5 passes
    // ((UINT64_MAX-5)/10 equals it) and digit 6 fails ((UINT64_MAX-6)/10 is 1844674407370955160).
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::string launcher_update_source() {
  // A value made only of Unicode blanks counts as unset; a value that is kept is returned
  // untrimmed.
  if (auto value = env_text("VANTORIX_LAUNCHER_UPDATE_URL"); value && !trim_unicode_whitespace(*value).empty()) {
    return *value;
  }
  return VANTORIX_LAUNCHER_UPDATE_DEFAULT_URL;
}

Result<url::Url> validate_https_url(std::string_view text, std::string_view label) {
  using R = Result<url::Url>;
  auto parsed = url::parse_or_error(text);
  if (!parsed) return R::err(std::string(label) + "无效：" + parsed.error());
  const url::Url& u = parsed.value();
  if (u.scheme != "https") return R::err(std::string(label) + "必须使用 HTTPS");
  // A host that is present but empty is refused like a missing one.
  if (!u.host || u.host->empty()) return R::err(std::string(label) + "缺少域名");
  if (u.has_credentials()) return R::err(std::string(label) + "不能包含用户名或密码");
  return parsed;
}

Result<url::Url> validate_installer_url(std::string_view text) { return validate_allowed_url(text, kInstallerUrlLabel); }

Result<url::Url> validate_allowed_url(std::string_view text, std::string_view label) {
  using R = Result<url::Url>;
  auto installer = validate_https_url(text, label);
  if (!installer) return installer;
  const std::string host = ascii_lower(installer.value().hostname());

  // The source is read and checked again on each call, so an invalid source fails every installer
  // or redirect address with the source's error.
  auto source = validate_https_url(launcher_update_source(), kUpdateSourceLabel);
  if (!source) return R::err(source.error());
  // The source's own host is always allowed.
  std::set<std::string> allowed{ascii_lower(source.value().hostname())};
  if (auto extra = env_text("VANTORIX_LAUNCHER_UPDATE_ALLOW_HOSTS")) {
    std::string_view rest = *extra;
    while (true) {
      const auto comma = rest.find(',');
      // Entries are trimmed and lower-cased, and empty ones are skipped: " A.example , ,b " allows
      // "a.example" and "b".
      const std::string entry = ascii_lower(trim_unicode_whitespace(rest.substr(0, comma)));
      if (!entry.empty()) allowed.insert(entry);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  // The match is exact, so a subdomain of an allowed host is not allowed.
  if (!allowed.count(host)) return R::err("安装包域名不在启动器更新白名单中：" + host);
  return installer;
}

Result<std::string> normalize_installer_sha256(std::string_view text) {
  // Blanks are trimmed before the length check, so a 64-digit digest with surrounding spaces
  // passes.
  const std::string digest = ascii_lower(trim_unicode_whitespace(text));
  bool ok = digest.size() == 64;
  for (char c : digest) ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  if (!ok) return Result<std::string>::err("安装包 sha256 必须是 64 位十六进制字符串");
  return Result<std::string>::ok(digest);
}

// "1.2.0-beta.3" splits into "1", "2", "0", "beta", "3" and gives [1, 2, 0, 3].
std::vector<std::uint64_t> version_parts(std::string_view version) {
  std::vector<std::uint64_t> parts;
  std::size_t start = 0;
  while (true) {
    const auto end = version.find_first_of(".-", start);
    if (auto n = read_u64(version.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start))) {
      parts.push_back(*n);
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

// "1.10" against "1.9.5" differs at index 1, where 10 > 9 gives true. "1.0" against "1" compares
// equal and gives false.
bool is_newer_version(std::string_view a, std::string_view b) {
  const auto pa = version_parts(a), pb = version_parts(b);
  for (std::size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    const std::uint64_t x = i < pa.size() ? pa[i] : 0, y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

}  // namespace vantorix
