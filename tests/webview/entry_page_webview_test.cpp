// The embedded entry page in the real web view: its theme script runs by the hash that the
// asset table generator computed, also from a CRLF checkout, and stops running once its text
// no longer matches that hash.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "context/asset_table.h"
#include "context/script_hashes.h"
#include "support/webview_host.h"

namespace vantorix::testing {
namespace {

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

TEST(EntryPageWebview, ThemeScriptRunsByTheHashOfTheAssetTable) {
  const auto table = context::embedded_asset_table();
  const std::string index = *table.get("/index.html");
  ASSERT_NE(index.find("#050510"), std::string::npos);
  struct Case {
    const char* name;
    std::string page;
    bool theme_runs;
  };
  const std::vector<Case> cases = {
      {"as built", index, true},
      {"CRLF line ends", replace_all(index, "\n", "\r\n"), true},
      {"theme script changed", replace_all(index, "#050510", "#050511"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PageHost host;
    for (const auto& path : table.paths()) host.files[path] = *table.get(path);
    // The page as built, plus the test's module that reports what the theme script did.
    host.files["/index.html"] = replace_all(c.page, "</head>", "<script type=\"module\" src=\"/test.js\"></script></head>");
    host.files["/test.js"] = bundle_page_script("entry");
    auto hashes = table.csp_hashes("/index.html");
    hashes.push_back(context::sha256_source_expression(host.files["/test.js"]));
    host.hashes = hashes;

    ASSERT_EQ(host.run(), 0);
    ASSERT_TRUE(host.reported);
    const auto& r = *host.reported;
    if (c.theme_runs) {
      EXPECT_EQ(r["themeMode"], "dark");
      EXPECT_EQ(r["background"], "rgb(5, 5, 16)");
      EXPECT_EQ(r["colorScheme"], "dark");
    } else {
      EXPECT_TRUE(r["themeMode"].is_null()) << r.dump();
      EXPECT_EQ(r["background"], "");
    }
  }
}

}  // namespace
}  // namespace vantorix::testing
