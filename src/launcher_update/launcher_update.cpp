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
#include "platform/files.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace vantorix {
namespace {

namespace fs = std::filesystem;

constexpr const char* kInstallerName = platform::is_windows ? "Vantorix-Setup-update.exe" : "Vantorix-Setup-update";
// Created exclusively and not inherited by child processes: "N" on Windows, close-on-exec
// "e" on POSIX, so no child keeps it open for writing.
constexpr const char* kCreateExclusive = platform::is_windows ? "wbxN" : "wbxe";

// The largest release manifest read.
constexpr std::uint64_t kReleaseManifestLimit = 1u << 20;
// Redirects followed for one request at most.
constexpr int kMaxRedirects = 10;

// The client of the update requests: the system's proxy settings, the launcher's
// User-Agent, no total time limit, but a transfer that stalls is ended. Redirects are
// followed by get_following, not by the client.
Result<std::shared_ptr<http::Client>> launcher_http_client(const UpdateTransport& transport) {
  http::ClientOptions options;
  options.use_environment_proxy = true;
  options.user_agent = "Vantorix-Launcher";
  options.ca_file = transport.ca_file;
  options.connect_timeout = transport.connect_timeout;
  auto client = http::Client::create(options);
  if (!client) return Result<std::shared_ptr<http::Client>>::err("http client: " + client.error());
  return client;
}

http::Request update_request(const UpdateTransport& transport) {
  http::Request request;
  request.low_speed = http::Request::LowSpeed{1, transport.stall_period};
  return request;
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Sends the GET `request` to `address` and follows its redirects here, so that every address
// on the way passes the rules of the first one (HTTPS, the allow-list) under `label` before a
// request goes there. The callbacks of `request` see only the final answer.
Result<http::Response> get_following(const http::Client& client, http::Request request, url::Url address,
                                     std::string_view label) {
  const auto on_response = std::move(request.on_response);
  const auto on_data = std::move(request.on_data);
  for (int hop = 0;; ++hop) {
    std::optional<std::string> location;
    request.url = address.href();
    request.on_response = [&](const http::Response& head) {
      if (is_redirect(head.status)) location = head.header("Location");
      if (!location && on_response) on_response(head);
    };
    if (on_data) request.on_data = [&](std::string_view chunk) { return location ? true : on_data(chunk); };
    auto response = client.send(request);
    if (!response || !location) return response;
    if (hop == kMaxRedirects) return Result<http::Response>::err("too many redirects");
    const auto next = url::parse(*location, &address);
    auto allowed = validate_allowed_url(next ? next->href() : *location, label);
    if (!allowed) return Result<http::Response>::err(allowed.error());
    address = std::move(allowed.value());
  }
}

std::string status_error(long status, const url::Url& address) {
  return "HTTP status " + std::to_string(status) + " for url (" + address.href() + ")";
}

bool is_error_status(long status) { return status >= 400 && status <= 599; }

// A new file beside the installer's name that nobody else can have opened.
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

// "<installer name>.part-": partial downloads are this, the process id, "-" and a random number.
std::string partial_prefix() { return std::string(kInstallerName) + ".part-"; }

// Partial downloads left by launchers that ended before their download did. A launcher
// holds its partial download locked while it writes it, so one whose process id means
// nothing here (a launcher in another PID namespace sharing the folder) stays while held.
void remove_stale_partial_installers() {
  const std::string prefix = partial_prefix();
  const auto own = platform::private_temp_dir();
  if (!own) return;
  const fs::path folder = own.value();
  platform::remove_leftovers_of_ended_processes(folder, [&](std::string_view name) {
    if (!name.starts_with(prefix)) return std::optional<std::uint32_t>();
    const std::string_view rest = name.substr(prefix.size());
    const auto pid = platform::parse_process_id(rest.substr(0, rest.find('-')));
    if (!pid || platform::process_running(*pid)) return pid;
    const auto probe =
        platform::LockedFile::take(folder / name, platform::LockedFile::Open::existing, platform::LockedFile::Wait::no);
    if (!probe && probe.error() == platform::LockedFile::kHeldElsewhere) return std::optional<std::uint32_t>();
    return pid;
  });
}

// The folder the installer is downloaded to: this user's private temporary folder, or where
// that has no place, a new one made for this download alone, which goes again with what is
// in it unless the installer was started from it.
struct DownloadFolder {
  fs::path path;
  bool fresh = false;
  ~DownloadFolder() {
    if (fresh) platform::remove_tree(path);
  }
  // The installer started from it reads its own file: a new folder stays for it.
  void keep() { fresh = false; }
};

// Makes the new file beside the installer's name, in this user's private temporary folder
// (`download` says which), and answers that name.
Result<fs::path> create_temp_for_installer(DownloadFolder& download, TempFile& temp) {
  auto folder = platform::private_temp_dir();
  if (!folder) {
    auto fresh = platform::new_private_temp_dir();
    if (!fresh) return Result<fs::path>::err(folder.error() + "; " + fresh.error());
    download.fresh = true;
    folder = std::move(fresh);
  }
  download.path = folder.value();
  const fs::path final_path = folder.value() / kInstallerName;
  std::random_device rd;
  const std::string prefix = partial_prefix() + std::to_string(platform::current_process_id()) + "-";
  for (int attempt = 0; attempt < 8; ++attempt) {
    const fs::path candidate = final_path.parent_path() / (prefix + std::to_string(rd()));
    if (std::FILE* f = std::fopen(candidate.c_str(), kCreateExclusive)) {
      platform::lock_open_file(f);
      temp.path = candidate;
      temp.file = f;
      return Result<fs::path>::ok(final_path);
    }
    if (errno != EEXIST) break;
  }
  return Result<fs::path>::err(std::error_code(errno, std::generic_category()).message());
}

}  // namespace

Result<shell::Json> check_launcher_update() { return check_launcher_update(UpdateTransport{}); }

Result<shell::Json> check_launcher_update(const UpdateTransport& transport) {
  using R = Result<shell::Json>;
  auto source = validate_https_url(launcher_update_source(), kUpdateSourceLabel);
  if (!source) return R::err(source.error());
  auto client = launcher_http_client(transport);
  if (!client) return R::err(client.error());
  remove_stale_partial_installers();

  http::Request request = update_request(transport);
  request.max_body = kReleaseManifestLimit;
  // The status is judged before the body: an error status is reported as such even when
  // its body then fails to arrive.
  std::optional<long> status;
  request.on_response = [&](const http::Response& head) { status = head.status; };
  auto response = get_following(*client.value(), request, source.value(), kUpdateSourceLabel);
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

Result<shell::Json> apply_launcher_update(std::string url, std::string sha256, const LeaveForUpdate& leave) {
  return apply_launcher_update(std::move(url), std::move(sha256), leave, UpdateTransport{});
}

Result<shell::Json> apply_launcher_update(std::string url, std::string sha256, const LeaveForUpdate& leave,
                                          const UpdateTransport& transport) {
  using R = Result<shell::Json>;
  auto installer = validate_installer_url(url);
  if (!installer) return R::err(installer.error());
  auto expected = normalize_installer_sha256(sha256);
  if (!expected) return R::err(expected.error());
  auto client = launcher_http_client(transport);
  if (!client) return R::err(client.error());

  // The download goes into a new file beside the installer's name while it is hashed; only
  // a verified file takes that name and is started. The file is made once the answer is
  // there, so that a download that fails is reported as that.
  fs::path final_path;
  DownloadFolder download;  // goes after the file in it
  TempFile temp;
  Sha256 digest;
  long status = 0;
  std::optional<std::string> write_error;
  http::Request request = update_request(transport);
  request.on_response = [&](const http::Response& head) {
    status = head.status;
    if (is_error_status(status)) return;
    if (auto created = create_temp_for_installer(download, temp)) final_path = std::move(created.value());
    else write_error = created.error();
  };
  request.on_data = [&](std::string_view chunk) {
    if (is_error_status(status) || write_error) return false;  // nothing of an error answer is kept
    digest.update(chunk);
    if (std::fwrite(chunk.data(), 1, chunk.size(), temp.file) != chunk.size()) {
      write_error = std::error_code(errno, std::generic_category()).message();
      return false;
    }
    return true;
  };
  auto response = get_following(*client.value(), request, installer.value(), kInstallerUrlLabel);
  if (write_error) return R::err("写入安装包失败：" + *write_error);
  if (is_error_status(status)) return R::err("下载安装包失败：" + status_error(status, installer.value()));
  if (!response) return R::err("下载安装包失败：" + response.error());

  const std::string actual = digest.hex_digest();
  if (actual != expected.value()) {
    return R::err("安装包校验失败：期望 " + expected.value().substr(0, 16) + "… 实际 " + actual.substr(0, 16) + "…");
  }
  if (!temp.file) return R::err("写入安装包失败：" + std::error_code(EIO, std::generic_category()).message());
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

  if (auto started = platform::spawn_detached(final_path, {}, platform::ChildWindow::normal); !started) {
    return R::err("启动安装包失败：" + started.error());
  }
  download.keep();
  // The installer replaces the launcher's files: the launcher leaves now. The installer is
  // no child of the bridge's tree, so it runs on after the launcher has ended.
  if (leave) leave();
  return R::ok(nullptr);
}

}  // namespace vantorix
