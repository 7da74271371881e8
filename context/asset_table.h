#pragma once
// The page's built files, embedded in the executable as Brotli streams, with the script
// hashes the content-security policy needs. Read-only; safe to read from any thread.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantorix::context {

// One embedded file: its URL path ("/index.html", "/assets/..."), where its Brotli stream
// sits in the blob, and the size of the uncompressed bytes.
struct AssetRecord {
  std::string_view path;
  std::size_t offset = 0;
  std::size_t compressed_size = 0;
  std::size_t size = 0;
};

// The inline-script hashes of one HTML file: entries [first, first + count) of
// AssetTableData::inline_hashes.
struct PageHashRecord {
  std::string_view path;
  std::size_t first = 0;
  std::size_t count = 0;
};

// The three static tables the build produces (records sorted by path).
struct AssetTableData {
  std::span<const AssetRecord> records;
  std::span<const unsigned char> blob;
  std::span<const std::string_view> script_hashes;  // one per script file
  std::span<const PageHashRecord> pages;            // per HTML file
  std::span<const std::string_view> inline_hashes;
};

class AssetTable {
 public:
  AssetTable() = default;
  explicit AssetTable(AssetTableData data) : data_(data) {}

  // The bytes of the file under `path` ("/index.html"; a missing leading "/" is added),
  // decompressed, or nullopt when the table has no such file.
  std::optional<std::string> get(std::string_view path) const;
  bool contains(std::string_view path) const;
  // Every path, sorted.
  std::vector<std::string> paths() const;
  // The policy hashes for an HTML path: every script hash of the table, then that page's
  // own inline-script hashes.
  std::vector<std::string> csp_hashes(std::string_view html_path) const;

 private:
  const AssetRecord* find(std::string_view path) const;
  AssetTableData data_{};
};

// The table embedded at build time from the front-end build output.
AssetTable embedded_asset_table();

// Brotli decompression of one whole stream; nullopt when the stream is corrupt.
std::optional<std::string> brotli_decompress(std::span<const unsigned char> stream, std::size_t expected_size);

}  // namespace vantorix::context
