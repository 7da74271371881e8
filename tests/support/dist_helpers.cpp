/*
 * Supplies the distribution tests' tools: a thread-safe event recorder, gzip tar writing through
 * libarchive, whole-file reading and writing, SHA-256 of a file, and a mirror server. The mirror
 * is a fixture script serving one temporary folder. Both the mirror and its folder are
 * function-local statics, created on first use and kept for the program's lifetime. unique_name
 * hands out counter-suffixed names so tests can place files in that folder without clashing.
 */
#include "support/dist_helpers.h"

#include <archive.h>
#include <archive_entry.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "common/sha256.h"
#include "support/fixture_server.h"
#include "support/paths.h"

namespace vantorix::testing {

namespace fs = std::filesystem;

void DistEventRecorder::emit(const std::string& event, const shell::Json& payload) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Events and their arrival times are appended under one lock, so the two vectors stay the same
  // length and index-aligned.
  events_.emplace_back(event, payload.dump());
  times_.push_back(std::chrono::steady_clock::now());
}

std::vector<std::chrono::steady_clock::time_point> DistEventRecorder::times() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return times_;
}

std::vector<std::pair<std::string, std::string>> DistEventRecorder::events() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return events_;
}

std::vector<std::string> DistEventRecorder::names() const {
  std::vector<std::string> out;
  // events() takes a copy under the lock, so names() iterates without holding it.
  for (const auto& e : events()) out.push_back(e.first);
  return out;
}

void write_tar_gz(const fs::path& path, const std::vector<TarEntry>& entries) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  // The restricted pax format writes plain ustar headers and adds pax extensions only for entries
  // that need them.
  archive_write_set_format_pax_restricted(a);
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK)
    throw std::runtime_error(std::string("cannot write archive: ") + archive_error_string(a));
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    // Every entry gets the same fixed modification time regardless of when the test runs.
    archive_entry_set_mtime(entry, 1700000000, 0);
    switch (e.kind) {
      case TarEntry::Kind::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, 0644);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case TarEntry::Kind::Dir:
        archive_entry_set_filetype(entry, AE_IFDIR);
        archive_entry_set_perm(entry, 0755);
        break;
      case TarEntry::Kind::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_perm(entry, 0777);
        archive_entry_set_symlink(entry, e.content.c_str());
        break;
      // A hard link is a regular-file header naming an earlier entry in content; it sets no size
      // and writes no data of its own.
      case TarEntry::Kind::Hardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, 0644);
        archive_entry_set_hardlink(entry, e.content.c_str());
        break;
      case TarEntry::Kind::Fifo:
        archive_entry_set_filetype(entry, AE_IFIFO);
        archive_entry_set_perm(entry, 0644);
        break;
    }
    // A nonzero mode replaces the kind's default bits: a File with mode 0755 is stored as 0755
    // instead of 0644.
    if (e.mode) archive_entry_set_perm(entry, e.mode);
    archive_write_header(a, entry);
    // Only file entries with content write data; an empty file writes just its header.
    if (e.kind == TarEntry::Kind::File && !e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
}

void write_text_file(const fs::path& path, const std::string& content) {
  // Missing parent folders are created; a bare file name has no parent and needs none.
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << content;
}

std::string read_text_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string sha256_hex_of_file(const fs::path& path) {
  Sha256 digest;
  digest.update(read_text_file(path));
  return digest.hex_digest();
}

MirrorServer::MirrorServer(const fs::path& root)
    : server_(python_script(fixture("dist/mirror_server.py"), {"--root", root.string()}), "PORT=", "mirror server") {}

std::string MirrorServer::base(const std::string& mode) const {
  return "http://127.0.0.1:" + std::to_string(port()) + "/" + mode;
}

const fs::path& shared_mirror_root() {
  // Statics are built on first call. shared_mirror() builds this folder before its server, so the
  // server, built later, is destroyed before the folder.
  static const DistTempDir dir;
  return dir.path();
}

MirrorServer& shared_mirror() {
  static MirrorServer server(shared_mirror_root());
  return server;
}

std::string unique_name(const std::string& stem) {
  static std::atomic<unsigned> counter{0};
  // Atomic post-increment gives each caller, on any thread, a distinct number: the first two calls
  // with stem "pkg" give pkg-0 and pkg-1.
  return stem + "-" + std::to_string(counter++);
}

}  // namespace vantorix::testing
