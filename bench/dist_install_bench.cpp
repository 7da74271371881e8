// Layer installation from a loopback mirror (download, SHA-256, unpack, swap) against the
// same work done by the command-line tools: `curl | tee | sha256sum` while downloading, then
// `tar xzf` into a stage folder and a move into place. Two layers: 40,000 small files (a
// module tree) and large files of pseudo-random bytes. The two arms alternate, the one to
// go first changing every round, and each starts from emptied folders with the disk synced,
// so that neither pays for the other's writeback. Also the install's peak memory above the
// idle level. Each layer is measured in a process of its own, so that neither finds the
// memory the other freed and shows a peak of nothing. The ratio is taken per round; its
// median decides where the median's 95 % interval lies on one side of the goal.
//
// VANTORIX_BENCH_ROUNDS sets the rounds (7 by default, at least 5); VANTORIX_BENCH_LAYER_MB
// the large layer's size (200 by default). Goals: within 1.2 x of the tools on both layers,
// peak memory under 64 MB above idle.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "bench_rounds.h"
#include "bootstrap/layer_install.h"
#include "support/dist_helpers.h"

namespace fs = std::filesystem;
using namespace vantorix;

namespace {

long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::string(key).size(), nullptr, 10);
  return -1;
}

// Large files: pseudo-random bytes (compress poorly, like binaries) beside text.
std::vector<testing::TarEntry> large_files(int megabytes) {
  std::vector<testing::TarEntry> entries;
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < megabytes * 2; ++i) {  // 512 KiB each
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
  return entries;
}

// 40,000 small files of script-like text, 100 to a package folder, a few hundred bytes to a
// few kilobytes each.
std::vector<testing::TarEntry> small_files() {
  std::vector<testing::TarEntry> entries;
  for (int pkg = 0; pkg < 400; ++pkg) {
    const std::string dir = "node/node_modules/pkg" + std::to_string(pkg);
    entries.push_back({testing::TarEntry::Kind::Dir, dir, ""});
    for (int f = 0; f < 100; ++f) {
      std::string content;
      const int lines = 4 + (pkg * 31 + f * 17) % 80;
      for (int l = 0; l < lines; ++l)
        content += "export const value" + std::to_string(l) + " = require(\"./part" + std::to_string((f + l) % 100) +
                   "\").of(" + std::to_string(pkg * l + f) + ");\n";
      entries.push_back({testing::TarEntry::Kind::File, dir + "/part" + std::to_string(f) + ".js", std::move(content)});
    }
  }
  return entries;
}

// The archive is built in a child so that its construction leaves no trace in our memory figures.
void make_archive(const fs::path& archive, bool small, int megabytes) {
  const pid_t maker = fork();
  if (maker == 0) {
    testing::write_tar_gz(archive, small ? small_files() : large_files(megabytes));
    _exit(0);
  }
  int status = 0;
  waitpid(maker, &status, 0);
}

// Empties `folder` and lets the disk catch up, so that an arm starts with nothing pending.
void fresh(const fs::path& folder) {
  fs::remove_all(folder);
  fs::create_directories(folder);
  ::sync();
}

struct Arms {
  std::vector<double> ours, tools;
  long peak_kib = 0;
};

bool run_ours(const dist::Layer& layer, const std::string& mirror, const fs::path& root, Arms& out) {
  fresh(root);
  auto app = std::make_shared<testing::DistEventRecorder>();
  const long idle = status_kib("VmRSS:");
  { std::ofstream("/proc/self/clear_refs") << "5"; }  // restart the peak from here
  const auto t0 = bench::Clock::now();
  auto r = dist::install_layer(app, dist::make_job(layer, 1, 1), {mirror}, layer, root,
                               root / "VantorixFiles/data/.vantorix/dist-cache/layers");
  out.ours.push_back(bench::ms_since(t0) / 1000);
  if (!r) {
    std::fprintf(stderr, "install failed: %s\n", r.error().c_str());
    return false;
  }
  out.peak_kib = std::max(out.peak_kib, status_kib("VmHWM:") - idle);
  return true;
}

bool run_tools(const dist::Layer& layer, const std::string& url, const fs::path& base, Arms& out) {
  fresh(base);
  const std::string script = "set -eo pipefail; cd '" + base.string() + "'; sum=$(curl -sf '" + url +
                             "' | tee layer.tar.gz | sha256sum); [ \"${sum%% *}\" = '" + layer.sha256 +
                             "' ]; mkdir stage; tar xzf layer.tar.gz -C stage; mkdir -p VantorixFiles;"
                             " mv stage/node VantorixFiles/node";
  const auto t0 = bench::Clock::now();
  const pid_t child = fork();
  if (child == 0) {
    execl("/bin/bash", "bash", "-c", script.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = -1;
  waitpid(child, &status, 0);
  out.tools.push_back(bench::ms_since(t0) / 1000);
  const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!ok) std::fprintf(stderr, "the tools' pipeline failed\n");
  return ok;
}

// One layer's rounds, in the calling process: warm-up, then `rounds` alternating rounds.
// Prints the figures; false when an install or the tools failed.
bool measure_layer(const dist::Layer& layer, const std::string& mirror, const fs::path& work, int rounds) {
  const std::string url = mirror + "/" + layer.file;
  Arms arms;
  if (!run_ours(layer, mirror, work / "ours", arms) || !run_tools(layer, url, work / "tools", arms))  // warm-up
    return false;
  // The first install's peak is the one that counts: later ones reuse what the allocator kept.
  arms = Arms{{}, {}, arms.peak_kib};
  for (int round = 0; round < rounds; ++round) {
    const bool ours_first = round % 2 == 0;
    for (int k = 0; k < 2; ++k) {
      const bool ok = (k == 0) == ours_first ? run_ours(layer, mirror, work / "ours", arms)
                                             : run_tools(layer, url, work / "tools", arms);
      if (!ok) return false;
    }
  }
  fs::remove_all(work / "ours");
  fs::remove_all(work / "tools");

  std::printf("  install (download, sha256, unpack, swap): %.3f s (median of %d)\n", bench::median(arms.ours), rounds);
  std::printf("  curl | tee | sha256sum, tar xzf, mv:       %.3f s\n", bench::median(arms.tools));
  std::printf("  ");
  bench::print_ratio("install ours/tools", bench::ratios(arms.ours, arms.tools), 1.2);
  std::printf("  peak memory above idle during the install: %.1f MB (goal < 64 MB)\n", arms.peak_kib / 1024.0);
  return true;
}

}  // namespace

int main() {
  const char* mb_env = std::getenv("VANTORIX_BENCH_LAYER_MB");
  const int megabytes = mb_env && *mb_env ? std::atoi(mb_env) : 200;
  testing::DistTempDir work;
  const fs::path served = testing::shared_mirror_root();
  // Started here, before the layers' processes, which share it.
  const std::string mirror = testing::shared_mirror().base("ok");
  const int rounds = bench::rounds();

  for (const bool small : {true, false}) {
    const std::string file = small ? "bench-small-files.tar.gz" : "bench-large-files.tar.gz";
    make_archive(served / file, small, megabytes);
    dist::Layer layer;
    layer.id = "node";
    layer.file = file;
    layer.install_path = "VantorixFiles/node";
    layer.sha256 = testing::sha256_hex_of_file(served / file);
    std::printf("%s layer: %.1f MB archive\n", small ? "40,000 small files" : "large files",
                static_cast<double>(fs::file_size(served / file)) / 1e6);
    std::fflush(stdout);

    const pid_t measurer = fork();
    if (measurer == 0) {
      const bool ok = measure_layer(layer, mirror, work.path(), rounds);
      std::fflush(stdout);
      _exit(ok ? 0 : 1);  // the mirror and the folders are the parent's to end
    }
    int status = -1;
    waitpid(measurer, &status, 0);
    fs::remove(served / file);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
  }
  return 0;
}
