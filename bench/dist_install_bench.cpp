// Layer installation from a loopback mirror (download, SHA-256, unpack, swap) against the
// same work done by curl, sha256sum and tar in a shell pipeline on the same archive; and the
// install's peak memory above the idle level.
//
// VANTORIX_BENCH_LAYER_MB sets the layer's size (200 by default). Goals: time within 1.3 x
// of the pipeline, peak memory under 64 MB above idle.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "bootstrap/layer_install.h"
#include "support/dist_helpers.h"

namespace fs = std::filesystem;
using namespace vantorix;
using Clock = std::chrono::steady_clock;

namespace {

long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::string(key).size(), nullptr, 10);
  return -1;
}

// The layer: files of pseudo-random bytes (compress poorly, like binaries) beside text.
void make_layer(const fs::path& archive, int megabytes) {
  std::vector<testing::TarEntry> entries;
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  const int files = megabytes * 2;  // 512 KiB each
  for (int i = 0; i < files; ++i) {
    std::string content(512 * 1024, '\0');
    if (i % 4 == 0) {
      for (std::size_t k = 0; k < content.size(); ++k) content[k] = "abcdefghij klmnop\n"[(k * 7 + i) % 18];
    } else {
      for (std::size_t k = 0; k + 8 <= content.size(); k += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(&content[k], &x, 8);
      }
    }
    entries.push_back({testing::TarEntry::Kind::File, "node/lib/part" + std::to_string(i) + ".bin", std::move(content)});
  }
  testing::write_tar_gz(archive, entries);
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

int main() {
  const char* mb_env = std::getenv("VANTORIX_BENCH_LAYER_MB");
  const int megabytes = mb_env && *mb_env ? std::atoi(mb_env) : 200;
  testing::DistTempDir work;
  const fs::path served = testing::shared_mirror_root();
  const std::string file = "bench-layer.tar.gz";

  // Built in a child so that the archive's construction leaves no trace in our memory figures.
  const pid_t maker = fork();
  if (maker == 0) {
    make_layer(served / file, megabytes);
    _exit(0);
  }
  int status = 0;
  waitpid(maker, &status, 0);
  const auto size = fs::file_size(served / file);
  dist::Layer layer;
  layer.id = "node";
  layer.file = file;
  layer.install_path = "VantorixFiles/node";
  layer.sha256 = testing::sha256_hex_of_file(served / file);
  const std::string mirror = testing::shared_mirror().base("ok");
  std::printf("layer: %.1f MB archive\n", static_cast<double>(size) / 1e6);

  double ours = 1e9, theirs = 1e9;
  long peak_above_idle = 0;
  for (int round = 0; round < 2; ++round) {
    // Ours.
    const fs::path root = work.path() / ("ours" + std::to_string(round));
    fs::create_directories(root);
    auto app = std::make_shared<testing::DistEventRecorder>();
    const long idle = status_kib("VmRSS:");
    { std::ofstream("/proc/self/clear_refs") << "5"; }  // restart the peak from here
    auto t0 = Clock::now();
    auto r = dist::install_layer(app, dist::make_job(layer, 1, 1), {mirror}, layer, root,
                                 root / "VantorixFiles/data/.vantorix/dist-cache/layers");
    ours = std::min(ours, seconds_since(t0));
    if (!r) {
      std::fprintf(stderr, "install failed: %s\n", r.error().c_str());
      return 1;
    }
    peak_above_idle = std::max(peak_above_idle, status_kib("VmHWM:") - idle);

    // The command-line tools on the same archive from the same mirror.
    const fs::path base = work.path() / ("tools" + std::to_string(round));
    fs::create_directories(base / "stage");
    const std::string cmd = "set -e; cd '" + base.string() + "'; curl -sf -o layer.tar.gz '" + mirror + "/" + file +
                            "'; echo '" + layer.sha256 + "  layer.tar.gz' | sha256sum -c --quiet; tar xzf layer.tar.gz -C stage;" +
                            " mkdir -p VantorixFiles; mv stage/node VantorixFiles/node; rm layer.tar.gz";
    t0 = Clock::now();
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "pipeline failed\n");
      return 1;
    }
    theirs = std::min(theirs, seconds_since(t0));
    fs::remove_all(root);
    fs::remove_all(base);
  }

  std::printf("install (download, sha256, unpack, swap): %.3f s\n", ours);
  std::printf("curl | sha256sum | tar pipeline:          %.3f s\n", theirs);
  std::printf("ratio ours/pipeline: %.2f (goal <= 1.30)\n", ours / theirs);
  std::printf("peak memory above idle during install: %.1f MB (goal < 64 MB)\n", peak_above_idle / 1024.0);
  fs::remove(served / file);
  return 0;
}
