/*
 * Obtains the manifest by trying each source in turn, reading it over HTTP, through a local file
 * URL or as a plain path, each capped at kManifestLimit. The first source whose bytes parse wins;
 * its raw bytes overwrite the cache file and the parsed manifest is returned. Failures are
 * collected per source. Only when every source fails does load_manifest read the cached copy, and
 * it reports the collected failures if that also fails.
 */
#include "bootstrap/manifest_loader.h"

#include <cerrno>
#include <cstdio>
#include <optional>
#include <system_error>

#include "bootstrap/dist_text.h"
#include "bootstrap/file_url.h"
#include "common/url.h"

namespace vantorix::dist {

namespace {

using Bytes = Result<std::string>;

Bytes fetch_http(const std::string& source, const TransferLimits& limits) {
  auto client = make_dist_client();
  if (!client) return Bytes::err("http client: " + client.error());
  http::Request request = make_dist_get(source, limits);
  // The body cap is kManifestLimit, whatever the transfer limits would allow.
  request.max_body = kManifestLimit;
  // The status is judged before the body: a failed status is reported as such even when
  // its body then fails to arrive.
  std::optional<long> status;
  request.on_response = [&](const http::Response& head) { status = head.status; };
  auto response = client.value()->send(request);
  if (status && (*status < 200 || *status > 299))
    return Bytes::err("manifest status: " + status_error_text(*status, address_for_log(source)));
  // The prefix shows whether headers arrived: with a status the body failed, without one no
  // response came at all.
  if (!response) return Bytes::err((status ? "manifest body: " : "manifest fetch: ") + response.error());
  return Bytes::ok(response.value().text());
}

Bytes read_plain(const std::string& path) {
  auto bytes = read_whole_file(path, kManifestLimit);
  if (!bytes) return Bytes::err("manifest file " + path + ": " + bytes.error());
  return bytes;
}

Bytes read_file_url(const std::string& source) {
  auto parsed = url::parse_or_error(source);
  if (!parsed) return Bytes::err("manifest file url parse: " + parsed.error());
  const auto path = local_path_from_file_url(parsed.value());
  if (!path) return Bytes::err("manifest file url is not local: " + address_for_log(source));
  return read_plain(*path);
}

Bytes read_source(const std::string& source, const TransferLimits& limits) {
  // Prefixes are matched case-sensitively; anything else, including other schemes, is read as a
  // file path.
  if (source.starts_with("http://") || source.starts_with("https://")) return fetch_http(source, limits);
  if (source.starts_with("file://")) return read_file_url(source);
  return read_plain(source);
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// Cache failures are only logged, so a manifest already parsed from a source is returned even when
// it cannot be stored.
void write_cache(const std::filesystem::path& cache_path, const std::string& bytes, const LogSink& log) {
  if (cache_path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(cache_path.parent_path(), ec);
    if (ec) log("[bootstrap] manifest cache dir failed: " + ec.message());
  }
  std::FILE* f = std::fopen(cache_path.c_str(), "wb");
  if (!f) {
    log("[bootstrap] manifest cache write failed: " + os_error_text(errno));
    return;
  }
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // errno is saved before fclose can change it. A failed write reports the write's error, and a
  // failed close alone reports the close's.
  const int write_errno = errno;
  const bool closed = std::fclose(f) == 0;
  if (!written || !closed) log("[bootstrap] manifest cache write failed: " + os_error_text(written ? errno : write_errno));
}

}  // namespace

Result<Manifest> load_manifest(const std::vector<std::string>& sources, const std::filesystem::path& cache_path,
                               const DistOptions& options) {
  std::vector<std::string> failures;
  for (const auto& source : sources) {
    const std::string named = address_for_log(source);
    auto bytes = read_source(source, options.limits);
    if (!bytes) {
      failures.push_back(named + ": " + bytes.error());
      continue;
    }
    auto manifest = parse_manifest(bytes.value());
    if (!manifest) {
      failures.push_back(named + ": manifest parse: " + manifest.error());
      continue;
    }
    // The raw fetched bytes are cached rather than a re-encoding, so the fallback parses exactly
    // what a source served.
    write_cache(cache_path, bytes.value(), options.log);
    options.log("[bootstrap] manifest loaded from " + named);
    return manifest;
  }

  // With an empty source list the cache is read at once, and the failure list in the message is
  // then empty.
  auto cached = read_whole_file(cache_path, kManifestLimit);
  if (!cached) {
    return Result<Manifest>::err("manifest unavailable; sources failed [" + join(failures, " | ") + "]; cache " +
                                 cache_path.string() + " failed: " + cached.error());
  }
  options.log("[bootstrap] manifest loaded from local cache " + cache_path.string());
  auto manifest = parse_manifest(cached.value());
  // A cache that reads but does not parse reports only its own parse error; the per-source
  // failures are dropped.
  if (!manifest) return Result<Manifest>::err("cached manifest parse: " + manifest.error());
  return manifest;
}

}  // namespace vantorix::dist
