/*
 * Helpers shared by the distribution downloads: line logging to standard error, the HTTP client
 * and GET request settings, error texts, and a whole-file read with an optional size limit.
 */
#include "bootstrap/dist_options.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "common/text.h"

namespace vantorix::dist {

void log_to_stderr(const std::string& line) {
  const std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
  // Flushed after each line so that it appears at once, even when standard error is buffered.
  std::fflush(stderr);
}

Result<std::shared_ptr<http::Client>> make_dist_client() {
  http::ClientOptions options;
  options.use_environment_proxy = true;
  options.follow_redirects = true;
  // Redirects are followed only to http and https addresses.
  options.redirect_protocols = "http,https";
  return http::Client::create(options);
}

http::Request make_dist_get(const std::string& url, const TransferLimits& limits) {
  http::Request request;
  request.method = "GET";
  request.url = url;
  request.connect_timeout = limits.connect_timeout;
  request.low_speed = http::Request::LowSpeed{limits.low_speed_bytes, limits.low_speed_period};
  return request;
}

std::string status_error_text(long status, const std::string& url) {
  return "HTTP status " + std::to_string(status) + " for " + url;
}

std::string os_error_text(int error_number) { return std::generic_category().message(error_number); }

Result<std::string> read_whole_file(const std::filesystem::path& path, std::optional<std::uint64_t> limit) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return Result<std::string>::err(os_error_text(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    // The file is read in 64 KiB chunks. A short read ends the loop, whether from end of file or
    // from an error, and ferror afterwards tells the two apart.
    const std::size_t n = std::fread(buf, 1, sizeof buf, f);
    out.append(buf, n);
    // The limit is checked after each chunk, so up to one chunk past the limit is read before the
    // refusal; e.g. with a limit of 100 bytes, a 200-byte file fails after its first read.
    if (limit && out.size() > *limit) {
      std::fclose(f);
      return Result<std::string>::err("file over the limit of " + text::size_limit_text(*limit));
    }
    if (n < sizeof buf) break;
  }
  const bool failed = std::ferror(f) != 0;
  // errno is saved before fclose, which may change it.
  const int err = errno;
  std::fclose(f);
  if (failed) return Result<std::string>::err(os_error_text(err));
  return Result<std::string>::ok(std::move(out));
}

}  // namespace vantorix::dist
