/*
 * Tests the asset server against an in-memory table of files. serve_asset is expected to turn a
 * request URI (with or without scheme and host, with query, fragment, percent escapes, a trailing
 * slash or no extension) into a table key, to answer with the entry page for an unknown route when
 * the table has one, and otherwise to answer 500 in plain text. HTML pages get the base policy
 * extended with fresh script nonces and the table's hashes, while other files get no policy.
 * build_page_policy and replace_nonces are also checked on their own.
 */
#include "shell/asset_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace vantorix::shell {
namespace {

using ::testing::HasSubstr;

// The base policy has no script-src, so the HTML test shows that clause appended at its end.
const std::string kPolicy = "default-src 'self'; style-src 'self' 'unsafe-inline'; connect-src 'self'";

// A small table: key -> content; the hashes are marked so that the policy shows where they came from.
AssetSource table(std::map<std::string, std::string> files) {
  // The map sits behind a shared_ptr so that every copy of the get lambda reads the same table.
  auto shared = std::make_shared<std::map<std::string, std::string>>(std::move(files));
  AssetSource s;
  s.get = [shared](std::string_view key) -> std::optional<std::string> {
    auto it = shared->find(std::string(key));
    return it == shared->end() ? std::nullopt : std::optional(it->second);
  };
  // Every key gets the same script hash plus one that names the key, so an expected policy shows
  // which key the hashes were asked for.
  s.csp_hashes = [](std::string_view key) {
    return std::vector<std::string>{"'sha256-script='", "'sha256-inline-of-" + std::string(key) + "='"};
  };
  return s;
}

TEST(AssetServer, LookupOrderAndRequestPaths) {
  auto assets = table({{"/index.html", "entry"},
                       {"/assets/app.js", "app"},
                       {"/assets/a b.js", "spaced"},
                       {"/assets/\xC3\xA9.js", "accented"},
                       {"/about.html", "about"},
                       {"/docs/index.html", "docs"}});
  struct Case {
    const char* uri;
    const char* body;
  };
  // "/about" must find "/about.html" and "/docs" must find "/docs/index.html", each with or
  // without a trailing slash; the scheme, host, query and fragment are dropped before the lookup.
  for (const auto& c : std::vector<Case>{
           {"vantorix://localhost/", "entry"},
           {"vantorix://localhost", "entry"},
           {"", "entry"},
           {"/phone", "entry"},  // unknown route: the entry page
           {"vantorix://localhost/assets/app.js?v=3#top", "app"},
           {"/assets/app.js#frag?x", "app"},
           {"/assets/a%20b.js", "spaced"},
           {"/assets/%C3%A9.js", "accented"},
           {"/about", "about"},
           {"/about/", "about"},
           {"/docs", "docs"},
           {"/docs/", "docs"},
       }) {
    auto served = serve_asset(assets, kPolicy, c.uri);
    EXPECT_EQ(served.status, 200) << c.uri;
    EXPECT_EQ(served.body, c.body) << c.uri;
  }
  // The returned path has no leading slash; %FF is not valid UTF-8, so it decodes to the
  // replacement character, whose UTF-8 bytes are EF BF BD.
  EXPECT_EQ(asset_request_path("/assets/%FF.js"), "assets/\xEF\xBF\xBD.js") << "invalid UTF-8 is replaced";
  EXPECT_EQ(asset_request_path("/x%2"), "x%2") << "an incomplete escape stays";
}

TEST(AssetServer, NothingFoundIsStatus500WithThePath) {
  // This table has no "/index.html", so no entry page stands in; the body names the decoded path
  // without scheme, host, leading slash or query.
  auto served = serve_asset(table({{"/app.js", "x"}}), kPolicy, "vantorix://localhost/nothing%20here?q");
  EXPECT_EQ(served.status, 500);
  EXPECT_EQ(served.media_type, "text/plain");
  EXPECT_EQ(served.body, "asset not found: nothing here");
  EXPECT_EQ(served.csp, "");
}

TEST(AssetServer, MediaTypesByExtension) {
  struct Case {
    const char* key;
    const char* type;
  };
  // The extension match ignores case (.ICO), and a dot in a directory name (assets.d) is not taken
  // as an extension.
  for (const auto& c : std::vector<Case>{{"/index.html", "text/html; charset=utf-8"},
                                         {"/assets/index-x.js", "text/javascript; charset=utf-8"},
                                         {"/assets/index-x.css", "text/css; charset=utf-8"},
                                         {"/launcher-bg.png", "image/png"},
                                         {"/launcher-bg.webp", "image/webp"},
                                         {"/assets/logo.ICO", "image/vnd.microsoft.icon"},
                                         {"/assets.d/README", "application/octet-stream"}})
    EXPECT_EQ(media_type_for(c.key), c.type) << c.key;
}

TEST(AssetServer, HtmlPagesCarryThePolicyWithNoncesAndHashes) {
  auto assets = table({{"/index.html", std::string("<script nonce=\"") + std::string(kScriptNoncePlaceholder) +
                                           "\"></script><script nonce=\"" + std::string(kScriptNoncePlaceholder) +
                                           "\"></script>"},
                       {"/app.js", "js"}});
  // With n at 41, the generator yields 42 and then 43, one for each placeholder in document order;
  // the policy lists the nonces in that order, followed by the two table hashes.
  std::uint64_t n = 41;
  auto served = serve_asset(assets, kPolicy, "/", [&] { return ++n; });
  EXPECT_EQ(served.body, "<script nonce=\"42\"></script><script nonce=\"43\"></script>");
  EXPECT_EQ(served.csp,
            "default-src 'self'; style-src 'self' 'unsafe-inline'; connect-src 'self'; script-src 'self' "
            "'nonce-42' 'nonce-43' 'sha256-script=' 'sha256-inline-of-/index.html='");
  EXPECT_EQ(serve_asset(assets, kPolicy, "/app.js").csp, "") << "only HTML pages carry the policy";
}

TEST(AssetServer, PolicyBuilder) {
  struct Case {
    const char* what;
    std::string csp;
    std::vector<std::string> nonces, hashes, style_nonces;
    std::string expected;
  };
  // An existing script-src keeps its sources and gains 'self' after them; a missing style-src is
  // appended as a new clause that starts with 'self'.
  for (const auto& c : std::vector<Case>{
           {"nothing to add keeps the text", "default-src 'self';  img-src *", {}, {}, {}, "default-src 'self';  img-src *"},
           {"existing script-src gains 'self' once",
            "script-src https://x; img-src 'self'",
            {},
            {"'sha256-a='"},
            {},
            "script-src https://x 'self' 'sha256-a='; img-src 'self'"},
           {"'self' is not repeated", "script-src 'self'", {"1"}, {}, {}, "script-src 'self' 'nonce-1'"},
           {"style nonces go to style-src",
            "default-src 'self'",
            {},
            {},
            {"7"},
            "default-src 'self'; style-src 'self' 'nonce-7'"},
       })
    EXPECT_EQ(build_page_policy(c.csp, c.nonces, c.hashes, c.style_nonces, {}), c.expected) << c.what;
}

TEST(AssetServer, NoncesAreFreshNumbers) {
  std::string a(kScriptNoncePlaceholder), b(kScriptNoncePlaceholder);
  // Each call returns the values it put in, so `a` becomes exactly its one nonce: decimal digits
  // only, and different from the other call's.
  auto na = replace_nonces(a, kScriptNoncePlaceholder, secure_random_u64);
  auto nb = replace_nonces(b, kScriptNoncePlaceholder, secure_random_u64);
  ASSERT_EQ(na.size(), 1u);
  EXPECT_EQ(a, na[0]);
  EXPECT_NE(na[0], nb[0]);
  EXPECT_EQ(na[0].find_first_not_of("0123456789"), std::string::npos);
}

}  // namespace
}  // namespace vantorix::shell
