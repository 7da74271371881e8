/*
 * Turns a parsed "file" URL into a local path. `path_segments` splits the URL path at "/", and
 * `percent_decode` decodes each part. The Windows rule builds either a drive path or a UNC path,
 * while the POSIX rule decodes the whole path at once and rejects a NUL.
 * `local_path_from_file_url` chooses the rule by platform.
 */
#include "bootstrap/file_url.h"

#include <vector>

#include "bootstrap/dist_text.h"
#include "platform/platform.h"

namespace vantorix::dist {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A "%" is decoded only when two hex digits follow it; "%zz" or a "%" near the end stays as
    // written.
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// No host, an empty host and "localhost" all mean this machine.
bool is_local_host(const url::Url& u) { return !u.host || u.host->empty() || *u.host == "localhost"; }

std::vector<std::string> path_segments(const std::string& path) {
  std::vector<std::string> out;
  // Example: "/C:/a/" yields "C:", "a" and a final empty segment, which becomes the trailing "\"
  // of "C:\a\".
  std::size_t start = path.starts_with('/') ? 1 : 0;
  while (true) {
    const auto slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return out;
}

}  // namespace

std::optional<std::string> windows_file_url_path(const url::Url& u) {
  if (u.scheme != "file" || u.opaque_path || u.path.empty() || u.path[0] != '/') return std::nullopt;
  std::string out;
  const auto segments = path_segments(u.path);
  if (is_local_host(u)) {
    const std::string& drive = segments.front();
    // The drive letter may be followed by "|" as well as ":"; either way the path is written with
    // ":".
    const bool is_drive = drive.size() == 2 &&
                          ((drive[0] >= 'A' && drive[0] <= 'Z') || (drive[0] >= 'a' && drive[0] <= 'z')) &&
                          (drive[1] == ':' || drive[1] == '|');
    if (!is_drive) return std::nullopt;
    out = std::string(1, drive[0]) + ":";
    for (std::size_t i = 1; i < segments.size(); ++i) {
      const std::string decoded = percent_decode(segments[i]);
      // A segment whose decoded bytes are not valid UTF-8 makes the whole URL yield no path.
      if (!is_valid_utf8(decoded)) return std::nullopt;
      out += "\\" + decoded;
    }
    // A URL naming only the drive ("/C:") yields "C:\", the drive's root.
    if (segments.size() == 1) out += "\\";
    return out;
  }
  out = "\\\\" + *u.host;
  for (const auto& seg : segments) {
    const std::string decoded = percent_decode(seg);
    if (!is_valid_utf8(decoded)) return std::nullopt;
    out += "\\" + decoded;
  }
  return out;
}

std::optional<std::string> posix_file_url_path(const url::Url& u) {
  if (u.scheme != "file" || u.opaque_path || !is_local_host(u) || !u.path.starts_with('/')) return std::nullopt;
  const std::string decoded = percent_decode(u.path);
  // A decoded NUL cannot name a file.
  if (decoded.find('\0') != std::string::npos) return std::nullopt;
  return decoded;
}

std::optional<std::string> local_path_from_file_url(const url::Url& u) {
  return platform::is_windows ? windows_file_url_path(u) : posix_file_url_path(u);
}

}  // namespace vantorix::dist
