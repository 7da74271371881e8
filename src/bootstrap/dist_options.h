#pragma once
// Settings shared by the distribution runs: transfer limits and where diagnostic lines go.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/http_client.h"
#include "common/result.h"

namespace vantorix::dist {

// A transfer that makes no progress is aborted: no connection within `connect_timeout`, or
// fewer than `low_speed_bytes` per second over `low_speed_period`. There is no total limit:
// layers are large.
struct TransferLimits {
  std::chrono::milliseconds connect_timeout{15000};
  long low_speed_bytes = 1;
  std::chrono::seconds low_speed_period{30};
};

// Receives one diagnostic line (without its line feed).
using LogSink = std::function<void(const std::string&)>;
// Writes the line and a line feed to standard error.
void log_to_stderr(const std::string& line);

// How long an install waits for another launcher that installs the same layer: that one may
// have been stopped, or its download may crawl on without end.
inline constexpr std::chrono::seconds kOtherInstallWait = std::chrono::minutes(30);

struct DistOptions {
  TransferLimits limits;
  std::chrono::seconds other_install_wait = kOtherInstallWait;
  LogSink log = log_to_stderr;
};

// A fresh client with the defaults of distribution downloads (system proxy settings,
// redirects followed, to HTTP and HTTPS only), and a GET request that carries the transfer limits.
Result<std::shared_ptr<http::Client>> make_dist_client();
http::Request make_dist_get(const std::string& url, const TransferLimits& limits);
// "HTTP status 404 for <url>".
std::string status_error_text(long status, const std::string& url);

// The largest distribution manifest read from any source or the cache.
inline constexpr std::uint64_t kManifestLimit = 16u << 20;

// Reads a whole file; the error is the operating system's text, or "file over the limit of
// 16 MiB" for a file longer than `limit`.
Result<std::string> read_whole_file(const std::filesystem::path& path,
                                    std::optional<std::uint64_t> limit = std::nullopt);
// The operating system's text for an errno value.
std::string os_error_text(int error_number);

}  // namespace vantorix::dist
