#pragma once
// Local file paths of "file://" URLs. Both rules are pure; `local_path_from_file_url`
// applies the one of the platform the launcher runs on.
#include <optional>
#include <string>

#include "common/url.h"

namespace vantorix::dist {

// Windows: no host (or "localhost"): the percent-decoded segments joined with backslashes,
// the first of which must be a drive ("C:"); another host: a UNC path \\host\seg\... .
// nullopt when the URL yields no local path.
std::optional<std::string> windows_file_url_path(const url::Url& u);
// POSIX: no host (or "localhost"): the percent-decoded absolute path; any other host is
// not local (nullopt).
std::optional<std::string> posix_file_url_path(const url::Url& u);

std::optional<std::string> local_path_from_file_url(const url::Url& u);

}  // namespace vantorix::dist
