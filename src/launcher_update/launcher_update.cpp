#include "launcher_update/launcher_update.h"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <system_error>

#include "common/http_client.h"
#include "common/sha256.h"
#include "common/version.h"
#include "launcher_update/launcher_manifest.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace vantorix {
namespace {

namespace fs = std::filesystem;

constexpr const char* kInstallerName = platform::is_windows ? "Vantorix-Setup-update.exe" : "Vantorix-Setup-update";
// Created exclusively and not inherited by child processes: "N" on Windows, close-on-exec
// "e" on POSIX, so no child keeps it open for writing.
constexpr const char* kCreateExclusive = platform::is_windows ? "wbxN" : "wbxe";

// The client of the update requests: the system's proxy settings, redirects followed but
// only to HTTPS (the manifest and the installer stay HTTPS end to end), the launcher's
// User-Agent, no total time limit, but a transfer that stalls is ended.
Result<std::shared_ptr<http::Client>> launcher_http_client(const UpdateTransport& transport) {
  http::ClientOptions options;
  options.use_environment_proxy = true;
  options.follow_redirects = true;
  options.redirect_protocols = "https";
  options.user_agent = "Vantorix-Launcher";
  options.ca_file = transport.ca_file;
  options.connect_timeout = transport.connect_timeout;
  auto client = http::Client::create(options);
  if (!client) return Result<std::shared_ptr<http::Client>>::err("http client: " + client.error());
  return client;
}

http::Request update_request(const url::Url& address, const UpdateTransport& transport) {
  http::Request request;
  request.url = address.href();
  request.low_speed = http::Request::LowSpeed{1, transport.stall_period};
  return request;
}

std::string status_error(long status, const url::Url& address) {
  return "HTTP status " + std::to_string(status) + " for url (" + address.href() + ")";
}

bool is_error_status(long status) { return status >= 400 && status <= 599; }

// A new file beside `final_path` that nobody else can have opened.
struct TempFile {
  fs::path path;
  std::FILE* file = nullptr;
  ~TempFile() {
    if (file) std::fclose(file);
    if (!path.empty()) {
      std::error_code ec;
      fs::remove(path, ec);
    }
  }
  void keep() { path.clear(); }
};

Result<Unit> create_temp_beside(const fs::path& final_path, TempFile& temp) {
  std::random_device rd;
  for (int attempt = 0; attempt < 8; ++attempt) {
    const fs::path candidate =
        final_path.parent_path() / (final_path.filename().string() + ".part-" + std::to_string(rd()));
    if (std::FILE* f = std::fopen(candidate.c_str(), kCreateExclusive)) {
      temp.path = candidate;
      temp.file = f;
      return Result<Unit>::ok({});
    }
    if (errno != EEXIST) break;
  }
  return Result<Unit>::err(std::error_code(errno, std::generic_category()).message());
}

}  // namespace

Result<shell::Json> check_launcher_update() { return check_launcher_update(UpdateTransport{}); }

Result<shell::Json> check_launcher_update(const UpdateTransport& transport) {
  using R = Result<shell::Json>;
  auto source = validate_https_url(launcher_update_source(), kUpdateSourceLabel);
  if (!source) return R::err(source.error());
  auto client = launcher_http_client(transport);
  if (!client) return R::err(client.error());

  http::Request request = update_request(source.value(), transport);
  // The status is judged before the body: an error status is reported as such even when
  // its body then fails to arrive.
  std::optional<long> status;
  request.on_response = [&](const http::Response& head) { status = head.status; };
  auto response = client.value()->send(request);
  if (status && is_error_status(*status)) return R::err("检查更新失败：" + status_error(*status, source.value()));
  if (!response) return R::err((status ? "读取更新清单失败：" : "检查更新失败：") + response.error());

  auto manifest = parse_launcher_manifest(response.value().text());
  if (!manifest) return R::err("更新清单解析失败：" + manifest.error());
  auto installer = validate_installer_url(manifest.value().url);
  if (!installer) return R::err(installer.error());
  auto sha256 = normalize_installer_sha256(manifest.value().sha256);
  if (!sha256) return R::err(sha256.error());

  shell::Json reply = shell::Json::object();
  reply["available"] = is_newer_version(manifest.value().version, kLauncherVersion);
  reply["current"] = std::string(kLauncherVersion);
  reply["latest"] = manifest.value().version;
  reply["url"] = installer.value().href();
  reply["sha256"] = sha256.value();
  reply["notes"] = manifest.value().notes;
  reply["configured"] = true;
  return R::ok(std::move(reply));
}

Result<shell::Json> apply_launcher_update(std::string url, std::string sha256, const shell::AppHandlePtr& app) {
  return apply_launcher_update(std::move(url), std::move(sha256), app, UpdateTransport{});
}

Result<shell::Json> apply_launcher_update(std::string url, std::string sha256, const shell::AppHandlePtr& app,
                                          const UpdateTransport& transport) {
  using R = Result<shell::Json>;
  auto installer = validate_installer_url(url);
  if (!installer) return R::err(installer.error());
  auto expected = normalize_installer_sha256(sha256);
  if (!expected) return R::err(expected.error());
  auto client = launcher_http_client(transport);
  if (!client) return R::err(client.error());

  // The download goes into a new file beside the installer's name while it is hashed; only
  // a verified file takes that name and is started.
  const fs::path final_path = platform::temp_dir() / kInstallerName;
  TempFile temp;
  if (auto created = create_temp_beside(final_path, temp); !created) return R::err("写入安装包失败：" + created.error());

  Sha256 digest;
  long status = 0;
  std::optional<std::string> write_error;
  http::Request request = update_request(installer.value(), transport);
  request.on_response = [&](const http::Response& head) { status = head.status; };
  request.on_data = [&](std::string_view chunk) {
    if (is_error_status(status)) return false;  // nothing of an error answer is kept
    digest.update(chunk);
    if (std::fwrite(chunk.data(), 1, chunk.size(), temp.file) != chunk.size()) {
      write_error = std::error_code(errno, std::generic_category()).message();
      return false;
    }
    return true;
  };
  auto response = client.value()->send(request);
  if (write_error) return R::err("写入安装包失败：" + *write_error);
  if (is_error_status(status)) return R::err("下载安装包失败：" + status_error(status, installer.value()));
  if (!response) return R::err("下载安装包失败：" + response.error());

  const std::string actual = digest.hex_digest();
  if (actual != expected.value()) {
    return R::err("安装包校验失败：期望 " + expected.value().substr(0, 16) + "… 实际 " + actual.substr(0, 16) + "…");
  }
  const bool flushed = std::fflush(temp.file) == 0;
  const int flush_errno = errno;
  std::fclose(temp.file);
  temp.file = nullptr;
  if (!flushed) return R::err("写入安装包失败：" + std::error_code(flush_errno, std::generic_category()).message());

  std::error_code ec;
  fs::permissions(temp.path, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (!ec) fs::rename(temp.path, final_path, ec);
  if (ec) return R::err("写入安装包失败：" + ec.message());
  temp.keep();

  if (auto started = platform::spawn_detached(final_path, {}); !started) {
    return R::err("启动安装包失败：" + started.error());
  }
  // The installer replaces the launcher's files: the launcher leaves at once, without the
  // orderly shutdown (the bridge is neither stopped nor asked to stop).
  if (app) app->exit(0);
  return R::ok(nullptr);
}

}  // namespace vantorix
