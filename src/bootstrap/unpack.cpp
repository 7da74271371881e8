#include "bootstrap/unpack.h"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace vantorix::dist {

namespace {

struct ReadArchive {
  archive* a = archive_read_new();
  ~ReadArchive() { archive_read_free(a); }
};

struct DiskWriter {
  archive* a = archive_write_disk_new();
  ~DiskWriter() { archive_write_free(a); }
};

std::string archive_error(archive* a) {
  const char* e = archive_error_string(a);
  return e ? e : "unknown archive error";
}

// The entry name's components with a leading root or drive removed and "." dropped;
// nullopt when a ".." component occurs (the entry is skipped).
std::optional<std::vector<std::string>> inside_components(std::string_view name) {
  if (name.size() >= 2 && ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')) && name[1] == ':')
    name.remove_prefix(2);
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  return parts;
}

// A symbolic link's target stays inside the destination when it is relative, its ".."
// components all come first and climb no higher than the link's own folder allows. The
// link's folders are real folders (nothing is extracted through a link), and every other
// link obeys the same rule, so following any chain of links stays inside.
bool symlink_target_inside(std::string_view target, std::size_t link_depth) {
  if (target.empty() || target.front() == '/') return false;
  if (target.size() >= 2 && target[1] == ':') return false;
  std::size_t climbs = 0;
  bool descended = false;
  std::size_t start = 0;
  while (start <= target.size()) {
    std::size_t end = target.find('/', start);
    if (end == std::string_view::npos) end = target.size();
    const std::string_view part = target.substr(start, end - start);
    if (part == "..") {
      if (descended) return false;
      ++climbs;
    } else if (!part.empty() && part != ".") {
      descended = true;
    }
    start = end + 1;
  }
  return climbs <= link_depth;
}

std::filesystem::path join_all(const std::filesystem::path& base, const std::vector<std::string>& parts) {
  std::filesystem::path out = base;
  for (const auto& p : parts) out /= p;
  return out;
}

// A hard link's target as a path below `root`, when it names an entry reached without
// passing any symbolic link. A second name for a link would sit in another folder, where
// its relative target climbs elsewhere (a link "d/up" -> ".." named again as "h" leads
// out of the folder), so a link is never the target, nor any folder on the way to it.
std::optional<std::filesystem::path> hard_link_target(const std::filesystem::path& root,
                                                      const std::vector<std::string>& parts) {
  std::filesystem::path out = root;
  for (const auto& p : parts) {
    out /= p;
    std::error_code ec;
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(out, ec))) return std::nullopt;
  }
  return out;
}

}  // namespace

Result<Unit> unpack_tar_gz(const std::filesystem::path& archive_path, const std::filesystem::path& destination) {
  using R = Result<Unit>;
  const std::string name = archive_path.string();
  auto fail = [&](const std::string& e) { return R::err("unpack " + name + ": " + e); };

  ReadArchive in;
  DiskWriter out;
  if (!in.a || !out.a) return R::err("open " + name + ": out of memory");
  archive_read_support_filter_gzip(in.a);
  archive_read_support_format_tar(in.a);
  // Opening the file is its own step; what the archive reader finds wrong in it is not.
  if (std::FILE* probe = std::fopen(archive_path.c_str(), "rb")) std::fclose(probe);
  else return R::err("open " + name + ": " + std::generic_category().message(errno));
  if (archive_read_open_filename(in.a, archive_path.c_str(), 1 << 16) != ARCHIVE_OK) return fail(archive_error(in.a));

  // No ARCHIVE_EXTRACT_PERM or _OWNER: modes follow the umask and set-id bits are dropped.
  archive_write_disk_set_options(out.a, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                            ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_UNLINK);

  std::error_code ec;
  std::filesystem::create_directories(destination, ec);
  if (ec) return fail(ec.message());
  // The real path, so that the link checks below never trip over links above the folder.
  const std::filesystem::path root = std::filesystem::canonical(destination, ec);
  if (ec) return fail(ec.message());

  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(in.a, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return fail(archive_error(in.a));

    const mode_t type = archive_entry_filetype(entry);
    if (type == AE_IFCHR || type == AE_IFBLK || type == AE_IFIFO || type == AE_IFSOCK) continue;
    const char* raw_name = archive_entry_pathname(entry);
    if (!raw_name) continue;
    const auto parts = inside_components(raw_name);
    if (!parts || parts->empty()) continue;
    const std::filesystem::path full = join_all(root, *parts);
    archive_entry_set_pathname(entry, full.c_str());

    if (const char* hard = archive_entry_hardlink(entry)) {
      const std::string_view target(hard);
      if (target.starts_with('/')) continue;
      const auto target_parts = inside_components(target);
      if (!target_parts || target_parts->empty()) continue;
      const auto target_path = hard_link_target(root, *target_parts);
      if (!target_path) continue;
      archive_entry_set_hardlink(entry, target_path->c_str());
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target || !symlink_target_inside(target, parts->size() - 1)) continue;
    }

    if (archive_write_header(out.a, entry) < ARCHIVE_WARN) return fail(archive_error(out.a));
    if (archive_entry_size(entry) > 0 && type == AE_IFREG) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        const int rr = archive_read_data_block(in.a, &block, &size, &offset);
        if (rr == ARCHIVE_EOF) break;
        if (rr < ARCHIVE_WARN) return fail(archive_error(in.a));
        if (archive_write_data_block(out.a, block, size, offset) < ARCHIVE_WARN) return fail(archive_error(out.a));
      }
    }
    if (archive_write_finish_entry(out.a) < ARCHIVE_WARN) return fail(archive_error(out.a));
  }
  if (archive_write_close(out.a) < ARCHIVE_WARN) return fail(archive_error(out.a));
  return R::ok({});
}

void remove_links_leaving(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<fs::path> leaving;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_symlink(ec)) continue;
    const fs::path target = fs::read_symlink(it->path(), ec);
    if (ec || !symlink_target_inside(target.string(), static_cast<std::size_t>(it.depth()))) leaving.push_back(it->path());
    ec.clear();
  }
  for (const auto& link : leaving) fs::remove(link, ec);
}

}  // namespace vantorix::dist
