/*
 * Serves the embedded files by path. Each lookup first adds a missing leading slash, then
 * binary-searches the records, which are sorted by path. get decompresses only the matching slice
 * of the blob, and csp_hashes joins the global script hashes with the inline hashes of one page.
 */
#include "asset_table.h"

#include <brotli/decode.h>

#include <algorithm>

namespace vantorix::context {
namespace {

std::string with_leading_slash(std::string_view path) {
  std::string key;
  if (!path.starts_with('/')) key.push_back('/');
  key.append(path);
  return key;
}

}  // namespace

const AssetRecord* AssetTable::find(std::string_view path) const {
  const std::string key = with_leading_slash(path);
  const auto records = data_.records;
  // lower_bound finds the first record whose path is not less than the key, which works only
  // because the records are sorted by path.
  const auto it = std::lower_bound(records.begin(), records.end(), key,
                                   [](const AssetRecord& r, const std::string& k) { return r.path < k; });
  // An exact comparison is still needed, because lower_bound can land on a neighbour, for example
  // "/a.js" when "/a" was asked for.
  if (it == records.end() || it->path != key) return nullptr;
  return &*it;
}

bool AssetTable::contains(std::string_view path) const { return find(path) != nullptr; }

std::optional<std::string> AssetTable::get(std::string_view path) const {
  const AssetRecord* record = find(path);
  if (!record) return std::nullopt;
  // A corrupt stream and a missing file both give nullopt.
  return brotli_decompress(data_.blob.subspan(record->offset, record->compressed_size), record->size);
}

std::vector<std::string> AssetTable::paths() const {
  std::vector<std::string> out;
  out.reserve(data_.records.size());
  for (const auto& r : data_.records) out.emplace_back(r.path);
  return out;
}

std::vector<std::string> AssetTable::csp_hashes(std::string_view html_path) const {
  std::vector<std::string> out(data_.script_hashes.begin(), data_.script_hashes.end());
  const std::string key = with_leading_slash(html_path);
  for (const auto& page : data_.pages) {
    if (page.path != key) continue;
    // Every page record with this path adds its range; a path with no record gets only the global
    // hashes.
    for (std::size_t i = 0; i < page.count; ++i) out.emplace_back(data_.inline_hashes[page.first + i]);
  }
  return out;
}

std::optional<std::string> brotli_decompress(std::span<const unsigned char> stream, std::size_t expected_size) {
  std::string out(expected_size, '\0');
  std::size_t decoded = out.size();
  // An empty file still has a (tiny) stream; the one-shot decoder needs a non-null buffer.
  char spare = 0;
  auto* buffer = out.empty() ? reinterpret_cast<std::uint8_t*>(&spare) : reinterpret_cast<std::uint8_t*>(out.data());
  // A stream that decodes successfully but to a size other than the recorded one is also treated
  // as corrupt.
  if (BrotliDecoderDecompress(stream.size(), stream.data(), &decoded, buffer) != BROTLI_DECODER_RESULT_SUCCESS ||
      decoded != expected_size) {
    return std::nullopt;
  }
  return out;
}

}  // namespace vantorix::context
