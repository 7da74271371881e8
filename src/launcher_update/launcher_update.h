#pragma once
// The launcher's self-update: the release manifest "launcher.json" from an HTTPS update
// source, and the download, verification and start of the installer it names.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/url.h"
#include "shell/command.h"

namespace vantorix {

// Labels of the two addresses in error texts.
inline constexpr std::string_view kUpdateSourceLabel = "启动器更新源";
inline constexpr std::string_view kInstallerUrlLabel = "安装包地址";

// How the update requests travel. The commands use the defaults (the system's trust
// store); tests that run their own HTTPS server pass its certificate authority here.
struct UpdateTransport {
  std::string ca_file;                                   // empty: the system's trust store
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::seconds stall_period{30};                 // under 1 byte per second this long aborts
};

// How the launcher leaves once the installer runs, so that the installer can replace its
// files: the application's shutdown, which ends with the exit code 0.
using LeaveForUpdate = std::function<void()>;

// The commands check_launcher_update (UpdateCheckReply) and apply_launcher_update (null;
// `leave` is called once the installer runs).
Result<shell::Json> check_launcher_update();
Result<shell::Json> check_launcher_update(const UpdateTransport& transport);
Result<shell::Json> apply_launcher_update(std::string url, std::string sha256, const LeaveForUpdate& leave);
Result<shell::Json> apply_launcher_update(std::string url, std::string sha256, const LeaveForUpdate& leave,
                                          const UpdateTransport& transport);

// VANTORIX_LAUNCHER_UPDATE_URL when set and not blank, else the built-in source.
std::string launcher_update_source();

// An absolute HTTPS URL with a host and without credentials, or the error text that
// starts with `label`.
Result<url::Url> validate_https_url(std::string_view text, std::string_view label);
// validate_https_url with the installer label, whose host is the update source's host or
// one listed in VANTORIX_LAUNCHER_UPDATE_ALLOW_HOSTS.
Result<url::Url> validate_installer_url(std::string_view text);
// The same rules under another label (an address a redirect leads to).
Result<url::Url> validate_allowed_url(std::string_view text, std::string_view label);
// 64 lower-case hexadecimal digits (blanks around and upper case accepted).
Result<std::string> normalize_installer_sha256(std::string_view text);

// The numeric pieces of a version between "." and "-" (unreadable pieces skipped).
std::vector<std::uint64_t> version_parts(std::string_view version);
// True when `a` is newer than `b`, comparing the parts from the left (missing ones count 0).
bool is_newer_version(std::string_view a, std::string_view b);

// The release notes of a manifest from the JSON text of its `notes` value: null gives "",
// a text itself, a list of texts those joined with "\n"; anything else fails with
// "data did not match any variant of untagged enum Notes".
Result<std::string> deserialize_notes(std::string_view json_value);

}  // namespace vantorix
