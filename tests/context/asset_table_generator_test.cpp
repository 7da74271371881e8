// The generator turns a front-end build folder into the table sources: deterministic, with
// the hashes the policy needs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "context/script_hashes.h"
#include "support/bridge_package.h"
#include "support/paths.h"

namespace vantorix::context {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Reads in binary mode so bytes come back unchanged, and line endings are not altered before they
// are compared.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates the parent folders first, so a test can write to nested paths in one call.
void write(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

class AssetTableGenerator : public ::testing::Test {
 protected:
  int generate() {
    const auto tool = vantorix::testing::binary_dir() / "context" / "asset_table_generator";
    // Both paths are single-quoted for the shell, and the tool's error output is discarded. The
    // result is the raw status from std::system, so zero means success.
    const std::string command = tool.string() + " '" + dist_.string() + "' '" + out_.string() + "' 2>/dev/null";
    return std::system(command.c_str());
  }

  // temp_ is declared before dist_ and out_, and members are initialized in declaration order, so
  // both paths can be taken from it.
  testing::TempFolder temp_;
  const fs::path dist_ = temp_.path() / "dist";
  const fs::path out_ = temp_.path() / "out";
};

TEST_F(AssetTableGenerator, EmitsSortedRecordsScriptHashesAndPageHashes) {
  write(dist_ / "index.html", "<html><script>\r\n  theme();\r\n</script><script src=\"./assets/b.js\"></script></html>");
  write(dist_ / "assets" / "b.js", "export const b = 1;\n");
  write(dist_ / "assets" / "a \"quoted\".css", "body{}");
  // The length argument keeps the two NUL bytes in the content, which a plain C string would cut
  // off.
  write(dist_ / "launcher-bg.png", std::string("\x89PNG\0\0", 6));
  ASSERT_EQ(generate(), 0);

  const std::string cpp = read(out_ / "asset_table.cpp");
  // The quotes in the file name must appear escaped in the generated source. Records are emitted
  // in byte order of their paths, so a, b, index, then png.
  const auto a = cpp.find("\"/assets/a \\\"quoted\\\".css\"sv");
  const auto b = cpp.find("\"/assets/b.js\"sv");
  const auto index = cpp.find("\"/index.html\"sv");
  const auto png = cpp.find("\"/launcher-bg.png\"sv");
  ASSERT_NE(a, std::string::npos);
  EXPECT_LT(a, b);
  EXPECT_LT(b, index);
  EXPECT_LT(index, png);
  EXPECT_THAT(cpp, HasSubstr(sha256_source_expression("export const b = 1;\n")));
  // The page is written with CRLF, but the hash is of the LF form. So CRLF is normalized before
  // the inline script is hashed.
  EXPECT_THAT(cpp, HasSubstr(sha256_source_expression("\n  theme();\n"))) << "CRLF in the page hashed as LF";
  EXPECT_THAT(cpp, Not(HasSubstr(sha256_source_expression("body{}")))) << "style sheets get no script hash";
  // The assembly file pulls in the blob by its absolute path with forward slashes.
  EXPECT_THAT(read(out_ / "assets.S"), HasSubstr(".incbin \"" + (out_ / "assets.bin").generic_string() + "\""));
  EXPECT_GT(fs::file_size(out_ / "assets.bin"), 0u);
}

TEST_F(AssetTableGenerator, RepeatsItsOutputExactly) {
  write(dist_ / "index.html", "<html><script>x()</script></html>");
  write(dist_ / "assets" / "app.js", std::string(5000, 'x'));
  ASSERT_EQ(generate(), 0);
  const auto first_cpp = read(out_ / "asset_table.cpp");
  const auto first_bin = read(out_ / "assets.bin");
  const auto first_time = fs::last_write_time(out_ / "asset_table.cpp");
  ASSERT_EQ(generate(), 0);
  EXPECT_EQ(read(out_ / "asset_table.cpp"), first_cpp);
  EXPECT_EQ(read(out_ / "assets.bin"), first_bin);
  // An equal write time shows the second run left the unchanged file alone rather than writing the
  // same bytes again.
  EXPECT_EQ(fs::last_write_time(out_ / "asset_table.cpp"), first_time) << "unchanged output is not rewritten";
}

TEST_F(AssetTableGenerator, RefusesABuildWithoutEntryPage) {
  write(dist_ / "assets" / "app.js", "1");
  EXPECT_NE(generate(), 0);
  // Without index.html the tool fails, and it leaves no partial table behind.
  EXPECT_FALSE(fs::exists(out_ / "asset_table.cpp"));
}

}  // namespace
}  // namespace vantorix::context
