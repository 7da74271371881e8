#include "bootstrap/layer_install.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "bootstrap/dist_text.h"
#include "bootstrap/unpack.h"
#include "common/rfc3339.h"
#include "common/sha256.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "shell/command.h"

namespace vantorix::dist {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kProgressInterval = std::chrono::milliseconds(200);
// Created exclusively (never through an existing name) and not inherited by child processes.
constexpr const char* kCreateExclusive = platform::is_windows ? "wbxN" : "wbxe";

// One lock per layer stage name: the archive, stage folder and backup of one layer in one
// download folder belong to one install at a time.
std::shared_ptr<std::mutex> layer_lock(const std::string& key) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::weak_ptr<std::mutex>> registry;
  std::lock_guard<std::mutex> guard(registry_mutex);
  auto& slot = registry[key];
  auto lock = slot.lock();
  if (!lock) {
    lock = std::make_shared<std::mutex>();
    slot = lock;
  }
  return lock;
}

struct File {
  std::FILE* f = nullptr;
  ~File() { close(); }
  bool close() {
    if (!f) return true;
    const bool ok = std::fclose(f) == 0;
    f = nullptr;
    return ok;
  }
};

bool has_entry(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return false;
  fs::directory_iterator it(dir, ec);
  return !ec && it != fs::directory_iterator();
}

// "a/b/" and "a/b" name the same folder.
std::string without_trailing_separators(std::string s) {
  while (s.size() > 1 && (s.back() == '/' || s.back() == '\\')) s.pop_back();
  return s;
}

// The components of a relative path, split at either separator, without "." and empty ones.
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") out.push_back(part);
    start = end + 1;
  }
  return out;
}

bool has_parent_component(std::string_view path) {
  const auto parts = path_components(path);
  return std::find(parts.begin(), parts.end(), "..") != parts.end();
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The install root, "VantorixFiles" and the user's data below it are never a layer's folder:
// the swap would move them away and delete them. Compared as a case-insensitive file
// system would, so that no spelling reaches them.
bool reaches_kept_folders(std::string_view install_path) {
  static constexpr std::string_view kData[] = {"VantorixFiles", "data"};
  const auto parts = path_components(install_path);
  for (std::size_t i = 0; i < parts.size() && i < std::size(kData); ++i)
    if (!ascii_iequals(parts[i], kData[i])) return false;
  return true;
}

// A name of an entry of one folder, leading nowhere else.
bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string_view::npos;
}

// The manifest comes from outside: its names must not lead the install out of its folders.
std::optional<std::string> unsafe_layer_names(const Layer& layer) {
  const fs::path install(layer.install_path);
  if (layer.install_path.empty() || install.is_absolute() || install.has_root_name() || install.has_root_directory() ||
      has_parent_component(layer.install_path))
    return "layer " + layer.id + ": install path outside the install root: " + layer.install_path;
  if (reaches_kept_folders(layer.install_path))
    return "layer " + layer.id + ": install path reaches the install root or the data folder: " + layer.install_path;
  if (!is_plain_file_name(layer.file))
    return "layer " + layer.id + ": archive name is not a plain file name: " + layer.file;
  if (layer.id == "." || layer.id == ".." || layer.id.find_first_of("/\\") != std::string::npos)
    return "layer " + layer.id + ": id is not a plain name";
  return std::nullopt;
}

struct Attempt {
  Attempt(const shell::AppHandlePtr& a, const LayerJob& j, const fs::path& archive_path,
          Result<platform::LockedFile>& archive_file, std::string u)
      : app(a), job(j), archive(archive_path), held(archive_file), url(std::move(u)), named(address_for_log(url)) {}

  const shell::AppHandlePtr& app;
  const LayerJob& job;
  const fs::path& archive;
  // The archive, or why it could not be made.
  Result<platform::LockedFile>& held;
  std::string url;
  // The address as failure texts name it.
  std::string named;

  bool responded = false;
  std::optional<std::string> status_error;
  std::optional<std::string> create_error;
  std::optional<std::string> write_error;
  File file;
  Sha256 digest;
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  Clock::time_point last_report;

  void on_response(const http::Response& r) {
    responded = true;
    if (r.status < 200 || r.status > 299) {
      status_error = "status " + named + ": " + status_error_text(r.status, named);
      return;
    }
    total = r.content_length().value_or(0);
    file.f = held ? held.value().rewrite() : nullptr;
    if (!file.f) {
      create_error = "create " + archive.string() + ": " + (held ? os_error_text(errno) : held.error());
      return;
    }
    last_report = Clock::now();
    emit_dist_progress(app, job, "download", 0, total);
  }

  bool on_data(std::string_view chunk) {
    if (status_error || create_error || !file.f) return false;
    digest.update(chunk);
    if (std::fwrite(chunk.data(), 1, chunk.size(), file.f) != chunk.size()) {
      write_error = "write " + archive.string() + ": " + os_error_text(errno);
      return false;
    }
    downloaded += chunk.size();
    const auto now = Clock::now();
    if (now - last_report >= kProgressInterval) {
      emit_dist_progress(app, job, "download", downloaded, total);
      last_report = now;
    }
    return true;
  }

  // Nothing on success; else the failure text of this mirror.
  std::optional<std::string> run(const std::string& expected_sha, const TransferLimits& limits) {
    auto client = make_dist_client();
    if (!client) return "http client: " + client.error();
    http::Request request = make_dist_get(url, limits);
    request.on_response = [this](const http::Response& r) { on_response(r); };
    request.on_data = [this](std::string_view chunk) { return on_data(chunk); };
    auto response = client.value()->send(request);
    if (status_error) return status_error;
    if (create_error) return create_error;
    if (write_error) return write_error;
    if (!response) return (responded ? "chunk " : "get ") + named + ": " + response.error();
    emit_dist_progress(app, job, "download", downloaded, total);
    if (!file.close()) return "write " + archive.string() + ": " + os_error_text(errno);
    const std::string got = digest.hex_digest();
    if (got != expected_sha) return "sha mismatch from " + named + ": got " + got.substr(0, 12) + "\u2026";
    return std::nullopt;
  }
};

}  // namespace

std::string source_host_label(std::string_view mirror) {
  std::string_view rest = trim_unicode_space(mirror);
  while (rest.starts_with("https://")) rest.remove_prefix(8);
  while (rest.starts_with("http://")) rest.remove_prefix(7);
  // The authority ends where a URL's does; its user part never shows.
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  return std::string(authority.empty() ? rest : without_user_part(authority));
}

std::string layer_url(std::string_view mirror, std::string_view file) {
  while (mirror.ends_with('/')) mirror.remove_suffix(1);
  return std::string(mirror) + "/" + std::string(file);
}

fs::path backup_path(const fs::path& target, std::uint32_t pid) {
  fs::path out = target;
  out.replace_extension("old-" + std::to_string(pid));
  return out;
}

std::string layer_marker_text(const Layer& layer, std::chrono::system_clock::time_point installed_at) {
  shell::Json marker = shell::Json::object();
  marker["id"] = layer.id;
  marker["installedAt"] = rfc3339::format_utc(installed_at);
  marker["sha256"] = layer.sha256;
  marker["version"] = layer.version ? shell::Json(*layer.version) : shell::Json(nullptr);
  return marker.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool is_layer_installed(const fs::path& install_root, const Layer& layer) {
  const fs::path target = install_root / without_trailing_separators(layer.install_path);
  if (auto marker = read_whole_file(target / ".layer.json")) {
    const auto doc = nlohmann::json::parse(marker.value(), nullptr, false);
    if (doc.is_object()) {
      const auto it = doc.find("sha256");
      if (it != doc.end() && it->is_string() && it->get_ref<const std::string&>() == layer.sha256) return true;
    }
  }
  return has_entry(target);
}

bool preinstalled_runtime_present(const fs::path& install_root) {
  const fs::path files = install_root / "VantorixFiles";
  return has_entry(files / "node") && has_entry(files / "node_modules") && has_entry(files / "_up_" / "python-runtime");
}

Result<fs::path> install_root() {
  auto exe = platform::current_executable();
  if (!exe) return Result<fs::path>::err("current_exe failed: " + exe.error());
  const fs::path parent = exe.value().parent_path();
  if (parent.empty()) return Result<fs::path>::err("exe parent not found");
  return Result<fs::path>::ok(parent);
}

Result<Unit> rename_with_retry(const fs::path& from, const fs::path& to, const Sleeper& sleep) {
  static constexpr int kDelaysMs[] = {200, 400, 800, 1600, 2000, 2000};
  std::error_code ec;
  for (int attempt = 0;; ++attempt) {
    fs::rename(from, to, ec);
    if (!ec) return Result<Unit>::ok({});
    if (attempt == 6) return Result<Unit>::err(ec.message());
    const std::chrono::milliseconds delay(kDelaysMs[attempt]);
    if (sleep) sleep(delay);
    else std::this_thread::sleep_for(delay);
  }
}

namespace {

// Writes `text` into the new file `fresh`, which then replaces whatever has the name
// `path`: a reader of `path` finds its whole text or nothing, and a link of that name is
// never written through.
Result<Unit> write_whole_then_rename(const fs::path& fresh, const fs::path& path, const std::string& text) {
  using R = Result<Unit>;
  std::error_code ec;
  fs::remove(fresh, ec);
  File file;
  file.f = std::fopen(fresh.c_str(), kCreateExclusive);
  if (!file.f) return R::err(os_error_text(errno));
  const bool written = std::fwrite(text.data(), 1, text.size(), file.f) == text.size();
  const int write_errno = errno;
  const bool closed = file.close();
  const int close_errno = errno;
  if (written && closed) fs::rename(fresh, path, ec);
  if (!written || !closed || ec) {
    std::error_code ignored;
    fs::remove(fresh, ignored);
    return R::err(!written ? os_error_text(write_errno) : !closed ? os_error_text(close_errno) : ec.message());
  }
  return R::ok({});
}

// The layer's content came from an archive: its marker is never written through a link.
Result<Unit> write_marker(const fs::path& target, const Layer& layer, std::uint32_t pid) {
  return write_whole_then_rename(target / (".layer.json.new-" + std::to_string(pid)), target / ".layer.json",
                                 layer_marker_text(layer, std::chrono::system_clock::now()));
}

// The id in "<prefix><pid>", when `name` has that form.
std::optional<std::uint32_t> owner_after(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  return platform::parse_process_id(name.substr(prefix.size()));
}

// Beside the stage folder, "<stage folder>.archive" names the archive while the install may
// have one in the download folder: an install that is killed leaves both behind, and the
// next install of the layer finds the download through the note even when its own archive
// has another name.
constexpr std::string_view kArchiveNote = ".archive";
// The note while it is written: a note appears with the archive's whole name or not at all,
// since a sweep cannot tell which archive an empty note of an ended install meant.
constexpr std::string_view kFreshArchiveNote = ".archive-new";

class ArchiveNote {
 public:
  ArchiveNote(const fs::path& stage, const std::string& archive_name) : path_(stage.string() + std::string(kArchiveNote)) {
    std::error_code ec;
    fs::remove(path_, ec);
    (void)write_whole_then_rename(stage.string() + std::string(kFreshArchiveNote), path_, archive_name);
  }
  // Goes when the install ends, after its archive.
  ~ArchiveNote() {
    std::error_code ec;
    fs::remove(path_, ec);
  }
  ArchiveNote(const ArchiveNote&) = delete;
  ArchiveNote& operator=(const ArchiveNote&) = delete;

 private:
  fs::path path_;
};

// A live install, in any launcher, holds its archive locked from before its stage folder
// and backup exist until after they are gone, and no other install writes or removes a
// locked archive. The notes of this layer whose process has ended here lose their archive
// when no one holds it; the ids of those whose archive is held are answered: such a note may
// belong to a live install whose process id means nothing here (one in another PID
// namespace), so its stage and backup stay.
std::set<std::uint32_t> sweep_archives(const fs::path& download_dir, const std::string& stage_prefix) {
  const std::uint32_t self = platform::current_process_id();
  std::set<std::uint32_t> live;
  std::error_code ec;
  for (fs::directory_iterator it(download_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(kArchiveNote)) continue;
    const auto pid = owner_after(std::string_view(name).substr(0, name.size() - kArchiveNote.size()), stage_prefix);
    if (!pid || *pid == self || platform::process_running(*pid)) continue;
    const auto archive = read_whole_file(it->path(), 4096);
    if (!archive || !is_plain_file_name(archive.value())) continue;
    auto unused = platform::LockedFile::take(download_dir / archive.value(), platform::LockedFile::Open::existing,
                                             platform::LockedFile::Wait::no);
    if (unused) unused.value().remove();
    else if (unused.error() == platform::LockedFile::kHeldElsewhere) live.insert(*pid);
  }
  return live;
}

// The id in `name` after `prefix`, unless a live install may own it.
std::optional<std::uint32_t> ended_owner(std::string_view name, std::string_view prefix,
                                         const std::set<std::uint32_t>& live) {
  const auto pid = owner_after(name, prefix);
  return pid && live.contains(*pid) ? std::nullopt : pid;
}

// Stage folders of this layer, with their notes and archives, that processes which ended
// mid-install left behind.
void sweep_stages(const fs::path& download_dir, const Layer& layer) {
  const std::string prefix = "stage-" + layer.id + "-";
  const auto live = sweep_archives(download_dir, prefix);
  platform::remove_leftovers_of_ended_processes(download_dir, [&](std::string_view name) {
    for (const std::string_view note : {kArchiveNote, kFreshArchiveNote})
      if (name.ends_with(note)) name.remove_suffix(note.size());
    return ended_owner(name, prefix, live);
  });
}

// Backups of the target that processes which ended before their swap finished left behind.
void sweep_backups(const fs::path& target, const fs::path& download_dir, const Layer& layer) {
  const std::string prefix = backup_path(target, 0).filename().string();
  const std::string stem = prefix.substr(0, prefix.size() - 1);  // without the "0"
  const auto live = sweep_archives(download_dir, "stage-" + layer.id + "-");
  platform::remove_leftovers_of_ended_processes(
      target.parent_path(), [&](std::string_view name) { return ended_owner(name, stem, live); });
}

// The failure of an install that waited its whole time for another launcher's.
std::string other_install_text(const Layer& layer, const DistOptions& options) {
  const auto seconds = options.other_install_wait.count();
  const std::string waited =
      seconds >= 60 && seconds % 60 == 0 ? std::to_string(seconds / 60) + " 分钟" : std::to_string(seconds) + " 秒";
  return "组件 " + layer.id + " 正由另一个 Vantorix 启动器安装，等待 " + waited +
         "仍未完成；请关闭其他 Vantorix 启动器后重新打开";
}

Result<Unit> install_locked(const shell::AppHandlePtr& app, const LayerJob& job, const std::vector<std::string>& mirrors,
                            const Layer& layer, const fs::path& root, const fs::path& download_dir,
                            const DistOptions& options) {
  using R = Result<Unit>;
  const std::uint32_t pid = platform::current_process_id();
  const fs::path archive = download_dir / layer.file;
  const fs::path stage = download_dir / ("stage-" + layer.id + "-" + std::to_string(pid));
  const fs::path target = root / without_trailing_separators(layer.install_path);
  const fs::path backup = backup_path(target, pid);
  std::error_code ec;
  sweep_stages(download_dir, layer);
  // The archive stays locked from before its first byte until it is removed, so that no
  // other install, here or in another launcher, writes or removes it meanwhile: an install
  // of a layer whose archive another one holds waits for it, and says so.
  using platform::LockedFile;
  auto held = LockedFile::take(archive, LockedFile::Open::create, LockedFile::Wait::no);
  if (!held && held.error() == LockedFile::kHeldElsewhere) {
    emit_dist_progress(app, job, "wait", 0, 0);
    held = LockedFile::take(archive, LockedFile::Open::create, LockedFile::Wait::yes,
                            LockedFile::Clock::now() + options.other_install_wait);
    if (!held && held.error() == LockedFile::kHeldElsewhere) return R::err(other_install_text(layer, options));
    if (held && is_layer_installed(root, layer)) {
      // The other launcher installed this layer meanwhile; its result stands.
      held.value().remove();
      return R::ok({});
    }
  }
  // Written only once the archive is held: a sweep takes a note whose archive no one holds
  // for one of an ended install.
  const ArchiveNote note(stage, layer.file);
  const auto remove_archive = [&] {
    if (held) held.value().remove();
  };

  // Download until one mirror delivers the expected digest.
  std::string remembered;
  bool verified = false;
  for (std::size_t m = 0; m < mirrors.size() && !verified; ++m) {
    emit_dist_source(app, job, source_host_label(mirrors[m]), m + 1, mirrors.size());
    Attempt attempt(app, job, archive, held, layer_url(mirrors[m], layer.file));
    if (auto failure = attempt.run(layer.sha256, options.limits)) remembered = *failure;
    else verified = true;
  }
  if (!verified) {
    remove_archive();
    return R::err("layer " + layer.id + ": no trusted source. " + remembered);
  }
  emit_dist_progress(app, job, "verify", 0, 0);

  // Unpack, swap into place, mark. Whatever happens, the stage folder and archive go.
  auto swap = [&]() -> R {
    platform::remove_tree(stage);
    if (auto unpacked = unpack_tar_gz(archive, stage); !unpacked) return unpacked;
    fs::path content = stage;
    const fs::path last = fs::path(without_trailing_separators(layer.install_path)).filename();
    if (!last.empty() && fs::exists(fs::symlink_status(stage / last, ec))) {
      content = stage / last;
      if (auto checked = remove_links_leaving(content); !checked) return checked;
    }

    if (target.has_parent_path()) {
      fs::create_directories(target.parent_path(), ec);
      if (ec) return R::err("mkdir " + target.parent_path().string() + ": " + ec.message());
    }
    if (fs::exists(fs::symlink_status(target, ec))) {
      if (auto moved = rename_with_retry(target, backup); !moved)
        return R::err("backup " + target.string() + ": " + moved.error());
    }
    if (auto moved = rename_with_retry(content, target); !moved)
      return R::err("swap into " + target.string() + ": " + moved.error());

    if (auto marked = write_marker(target, layer, pid); !marked) return R::err("marker: " + marked.error());

    platform::remove_tree(backup);
    sweep_backups(target, download_dir, layer);
    return R::ok({});
  };
  R result = swap();
  platform::remove_tree(stage);
  remove_archive();
  if (!result) return result;
  emit_dist_progress(app, job, "install", 0, 0);
  return result;
}

}  // namespace

Result<Unit> install_layer(const shell::AppHandlePtr& app, const LayerJob& job, const std::vector<std::string>& mirrors,
                           const Layer& layer, const fs::path& root, const fs::path& download_dir,
                           const DistOptions& options) {
  std::error_code ec;
  fs::create_directories(download_dir, ec);
  if (ec) return Result<Unit>::err("cache dir: " + ec.message());
  if (auto unsafe = unsafe_layer_names(layer)) return Result<Unit>::err(*unsafe);

  const auto lock = layer_lock((download_dir / ("stage-" + layer.id)).lexically_normal().string());
  std::unique_lock<std::mutex> guard(*lock, std::try_to_lock);
  if (!guard.owns_lock()) {
    guard.lock();
    // Another install of this layer ran meanwhile; its result stands when it succeeded.
    if (is_layer_installed(root, layer)) return Result<Unit>::ok({});
  }
  return install_locked(app, job, mirrors, layer, root, download_dir, options);
}

}  // namespace vantorix::dist
