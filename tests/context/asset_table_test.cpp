/*
 * Checks the asset table two ways: as built into the program, and as assembled here from hand-made
 * parts. Each record points at a compressed stream inside one byte blob and gives the size the
 * stream must decode to. A lookup returns the decoded bytes only when the stream decodes cleanly
 * to that size. csp_hashes returns the table's script hashes, followed by the inline hashes listed
 * for the asked page.
 */
#include "context/asset_table.h"

#include <brotli/encode.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "context/script_hashes.h"

namespace vantorix::context {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(EmbeddedAssets, HoldTheEntryPageAndTheBackgroundPictureOnly) {
  const auto table = embedded_asset_table();
  const auto paths = table.paths();
  // Paths are stored sorted and each starts with a slash.
  EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
  for (const auto& p : paths) EXPECT_THAT(p, StartsWith("/"));
  EXPECT_TRUE(table.contains("/index.html"));
  EXPECT_TRUE(table.contains("/launcher-bg.webp"));
  // Nothing the page never asks for: no PNG fallback of the picture, no page icon.
  for (const auto& p : paths) {
    EXPECT_FALSE(p.ends_with(".png")) << p;
    EXPECT_FALSE(p.ends_with(".ico")) << p;
  }

  const auto index = table.get("/index.html");
  ASSERT_TRUE(index.has_value());
  EXPECT_THAT(*index, HasSubstr("<html lang=\"zh-CN\">"));
  EXPECT_THAT(*index, HasSubstr("<div id=\"root\"></div>"));
  EXPECT_THAT(*index, HasSubstr("kova_theme_mode"));
  // The bare name and the slashed name give the same bytes, while an empty path finds nothing.
  EXPECT_EQ(table.get("index.html"), index) << "the leading slash is optional";
  EXPECT_FALSE(table.get("/no-such-file").has_value());
  EXPECT_FALSE(table.get("").has_value());
}

TEST(EmbeddedAssets, EveryFileDecompresses) {
  const auto table = embedded_asset_table();
  for (const auto& p : table.paths()) {
    const auto bytes = table.get(p);
    ASSERT_TRUE(bytes.has_value()) << p;
    EXPECT_FALSE(bytes->empty()) << p;
  }
  const auto webp = table.get("/launcher-bg.webp");
  ASSERT_TRUE(webp.has_value());
  // A WebP file is a RIFF container: "RIFF" sits at byte 0 and "WEBP" at byte 8, so at least 12
  // bytes are needed to check both.
  ASSERT_GE(webp->size(), 12u);
  EXPECT_EQ(webp->substr(0, 4), "RIFF");
  EXPECT_EQ(webp->substr(8, 4), "WEBP");
}

TEST(EmbeddedAssets, PolicyHashesCoverEveryScriptFileAndTheThemeScript) {
  const auto table = embedded_asset_table();
  std::set<std::string> expected;
  for (const auto& p : table.paths()) {
    // Only .js files get a script hash. Style sheets and pictures do not.
    if (p.ends_with(".js")) expected.insert(sha256_source_expression(*table.get(p)));
  }
  ASSERT_FALSE(expected.empty());
  const auto inline_hashes = inline_script_hashes(*table.get("/index.html"));
  ASSERT_EQ(inline_hashes.size(), 1u) << "the entry page has one inline script, its theme script";
  expected.insert(inline_hashes[0]);

  const auto hashes = table.csp_hashes("/index.html");
  EXPECT_EQ(std::set<std::string>(hashes.begin(), hashes.end()), expected);
  // Comparing sizes as well as sets shows that no hash is returned twice.
  EXPECT_EQ(hashes.size(), expected.size());
  // The page's inline hash comes after the script file hashes, not mixed among them.
  EXPECT_EQ(hashes.back(), inline_hashes[0]) << "the page's own hashes follow the script hashes";
  // A path that is no HTML page of the table gets the script hashes alone.
  EXPECT_EQ(table.csp_hashes("/launcher-bg.webp").size(), expected.size() - 1);
}

std::string brotli(const std::string& bytes) {
  // The buffer is sized for the worst case plus some slack. size goes in as the capacity and comes
  // back as the real length, which the resize then keeps.
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                                    reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

TEST(AssetTable, LooksUpByPathAndRefusesDamagedStreams) {
  const std::string a = brotli("first file");
  const std::string empty = brotli("");
  std::string blob = a + empty + "garbage";
  const std::span<const unsigned char> bytes(reinterpret_cast<const unsigned char*>(blob.data()), blob.size());
  // Each record holds a path, an offset into the blob, a stream length and the decoded size.
  // "first file" decodes to 10 bytes.
  const AssetRecord records[] = {
      {"/a.txt", 0, a.size(), 10},
      {"/b.txt", a.size(), empty.size(), 0},
      {"/c.txt", a.size() + empty.size(), 7, 20},
      {"/d.txt", 0, a.size(), 99},  // size on record differs from the stream
  };
  const std::string_view script_hashes[] = {"'sha256-x'"};
  // The page record takes two entries starting at index 0 of the inline hash list.
  const PageHashRecord pages[] = {{"/p.html", 0, 2}};
  const std::string_view inline_hashes[] = {"'sha256-1'", "'sha256-2'"};
  const AssetTable table(AssetTableData{records, bytes, script_hashes, pages, inline_hashes});

  EXPECT_EQ(table.get("/a.txt"), std::optional<std::string>("first file"));
  EXPECT_EQ(table.get("/b.txt"), std::optional<std::string>(""));
  // These 7 bytes are the trailing "garbage", which is not a valid stream, so the lookup fails.
  EXPECT_FALSE(table.get("/c.txt").has_value());
  // The stream decodes to 10 bytes but the record says 99, so the mismatch is refused.
  EXPECT_FALSE(table.get("/d.txt").has_value());
  // Lookups match whole paths only, so a prefix or a longer name finds nothing.
  EXPECT_FALSE(table.get("/a.tx").has_value());
  EXPECT_FALSE(table.get("/a.txt2").has_value());
  EXPECT_EQ(table.csp_hashes("/p.html"), (std::vector<std::string>{"'sha256-x'", "'sha256-1'", "'sha256-2'"}));
  EXPECT_EQ(table.csp_hashes("p.html"), table.csp_hashes("/p.html"));
}

TEST(AssetTable, AnEmptyTableFindsNothing) {
  // A default-built table holds no records, so every query comes back empty.
  const AssetTable table;
  EXPECT_FALSE(table.get("/index.html").has_value());
  EXPECT_TRUE(table.paths().empty());
  EXPECT_TRUE(table.csp_hashes("/index.html").empty());
}

}  // namespace
}  // namespace vantorix::context
