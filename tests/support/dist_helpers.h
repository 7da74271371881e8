#pragma once
// Helpers of the distribution tests: a temporary install root, a recording application
// handle, archives made in the test, and a loopback mirror server.
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "support/fixture_server.h"
#include "support/temp_folder.h"
#include "shell/app_handle.h"

namespace vantorix::testing {

// Runs `run` on two threads at the same time; answers both results, the first one's first.
template <class Run>
auto twice_at_once(Run run) {
  auto first = std::async(std::launch::async, run);
  auto second = std::async(std::launch::async, run);
  auto a = first.get();
  return std::pair(std::move(a), second.get());
}

using DistTempDir = TempFolder;

// Records every emitted event as (name, compact JSON).
class DistEventRecorder : public shell::AppHandle {
 public:
  void emit(const std::string& event, const shell::Json& payload) override;
  void exit(int) override {}
  std::vector<std::pair<std::string, std::string>> events() const;
  std::vector<std::string> names() const;
  // When each event arrived, in the same order.
  std::vector<std::chrono::steady_clock::time_point> times() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::vector<std::chrono::steady_clock::time_point> times_;
};

// One entry of a test archive.
struct TarEntry {
  enum class Kind { File, Dir, Symlink, Hardlink, Fifo } kind = Kind::File;
  std::string name;
  std::string content;  // file content, or the link target
  unsigned mode = 0;    // permission bits; 0 gives the kind's usual ones
};
void write_tar_gz(const std::filesystem::path& path, const std::vector<TarEntry>& entries);

void write_text_file(const std::filesystem::path& path, const std::string& content);
std::string read_text_file(const std::filesystem::path& path);
std::string sha256_hex_of_file(const std::filesystem::path& path);

// The mirror server of tests/fixtures/dist, serving the files of `root` on 127.0.0.1.
class MirrorServer {
 public:
  explicit MirrorServer(const std::filesystem::path& root);
  // "http://127.0.0.1:<port>/<mode>", for example mode "ok" or "404".
  std::string base(const std::string& mode) const;
  unsigned port() const { return server_.port(); }

 private:
  FixtureServer server_;
};

// One mirror server for the whole test program, serving a temporary folder; tests put
// their files there under names of their own.
MirrorServer& shared_mirror();
const std::filesystem::path& shared_mirror_root();
// A name not used before in this test program, for files in the shared mirror's folder.
std::string unique_name(const std::string& stem);

}  // namespace vantorix::testing
