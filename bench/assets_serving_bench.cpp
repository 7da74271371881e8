// Serving every embedded file once through the custom scheme's answer (lookup, Brotli
// decompression, policy for the HTML page), against the same serving from a table that
// holds the files already uncompressed. The ratio is the price of decompressing per request.
//
// VANTORIX_BENCH_ROUNDS sets the rounds (20 by default).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "context/app_context.h"
#include "shell/asset_server.h"

using namespace vantorix;
using Clock = std::chrono::steady_clock;

namespace {

double serve_all(const shell::AssetSource& source, const std::vector<std::string>& paths, int rounds,
                 std::size_t& bytes) {
  const auto csp = std::string(context::kContentSecurityPolicy);
  const auto start = Clock::now();
  for (int r = 0; r < rounds; ++r) {
    for (const auto& path : paths) {
      const auto served = shell::serve_asset(source, csp, path, [] { return std::uint64_t{42}; });
      bytes += served.body.size();
    }
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main() {
  const int rounds = std::getenv("VANTORIX_BENCH_ROUNDS") ? std::atoi(std::getenv("VANTORIX_BENCH_ROUNDS")) : 20;
  const auto table = context::embedded_asset_table();
  const auto paths = table.paths();

  shell::AssetSource embedded;
  embedded.get = [&table](std::string_view key) { return table.get(key); };
  embedded.paths = [&table] { return table.paths(); };
  embedded.csp_hashes = [&table](std::string_view key) { return table.csp_hashes(key); };

  std::map<std::string, std::string, std::less<>> plain;
  std::size_t total = 0;
  for (const auto& p : paths) total += (plain[p] = *table.get(p)).size();
  shell::AssetSource baseline = embedded;
  baseline.get = [&plain](std::string_view key) -> std::optional<std::string> {
    const auto it = plain.find(key);
    if (it == plain.end()) return std::nullopt;
    return it->second;
  };

  std::size_t bytes = 0;
  serve_all(embedded, paths, 1, bytes);  // warm-up
  const double base_ms = serve_all(baseline, paths, rounds, bytes);
  const double table_ms = serve_all(embedded, paths, rounds, bytes);
  std::printf("assets: %zu files, %.1f KiB uncompressed, %d rounds\n", paths.size(), total / 1024.0, rounds);
  std::printf("uncompressed table (baseline): %.3f ms per round\n", base_ms / rounds);
  std::printf("embedded Brotli table:         %.3f ms per round\n", table_ms / rounds);
  std::printf("ratio embedded / baseline: %.2f\n", table_ms / base_ms);
  return bytes == 0;
}
