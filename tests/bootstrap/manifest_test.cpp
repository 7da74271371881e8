// Reading the distribution manifest, its source list, cache path and file-URL rules.
#include <gtest/gtest.h>

#include "bootstrap/file_url.h"
#include "bootstrap/manifest.h"
#include "common/url.h"

namespace vantorix::dist {
namespace {

// One table row: a label for the test name, the document text and the exact error expected.
struct ReadErrorCase {
  const char* name;
  const char* document;
  const char* error;
};

class ManifestReadErrors : public ::testing::TestWithParam<ReadErrorCase> {};

// Every document must fail, and the message must match in full, including line and column.
TEST_P(ManifestReadErrors, ReportsTheErrorWithItsPosition) {
  const auto& c = GetParam();
  auto m = parse_manifest(c.document);
  ASSERT_FALSE(m.is_ok()) << c.name;
  EXPECT_EQ(m.error(), c.error) << c.name;
}

// Missing-field errors point at the closing brace of the object that lacks the field:
// {"layers":[]} is 13 characters, so column 13. In the "id tested first" row the layer's brace
// closes at column 43, and only id is named even though file and sha256 are missing too. Unknown
// keys are skipped but their values must still be valid JSON, and a null title is refused while a
// null size or version is accepted.
INSTANTIATE_TEST_SUITE_P(
    Table, ManifestReadErrors,
    ::testing::Values(
        ReadErrorCase{"missing sha256 in a layer, multi-line",
                      "{\n  \"mirrors\": [],\n  \"layers\": [\n    {\"id\": \"a\", \"file\": \"a.tgz\", \"installPath\": "
                      "\"a\"}\n  ]\n}",
                      "missing field `sha256` at line 4 column 52"},
        ReadErrorCase{"installPath twice",
                      R"({"mirrors":[],"layers":[{"id":"a","file":"f","sha256":"x","installPath":"p","installPath":"q"}]})",
                      "duplicate field `installPath` at line 1 column 89"},
        ReadErrorCase{"title null",
                      R"({"mirrors":[],"layers":[{"id":"a","title":null,"file":"f","sha256":"x","installPath":"p"}]})",
                      "invalid type: null, expected a string at line 1 column 46"},
        ReadErrorCase{"a second document", "{\"mirrors\":[],\"layers\":[]}\n{}", "trailing characters at line 2 column 1"},
        ReadErrorCase{"not an object", "5", "invalid type: integer `5`, expected struct Manifest at line 1 column 1"},
        ReadErrorCase{"a layer that is a string", R"({"mirrors":[],"layers":["x"]})",
                      "invalid type: string \"x\", expected struct Layer at line 1 column 27"},
        ReadErrorCase{"mirrors missing", R"({"layers":[]})", "missing field `mirrors` at line 1 column 13"},
        ReadErrorCase{"mirrors tested before layers", "{}", "missing field `mirrors` at line 1 column 2"},
        ReadErrorCase{"key names are case-sensitive", R"({"Mirrors":[],"layers":[]})",
                      "missing field `mirrors` at line 1 column 26"},
        ReadErrorCase{"id tested first", R"({"mirrors":[],"layers":[{"installPath":"p"}]})",
                      "missing field `id` at line 1 column 43"},
        ReadErrorCase{"size as a string",
                      R"({"mirrors":[],"layers":[{"id":"a","file":"f","sha256":"x","installPath":"p","size":"5"}]})",
                      "invalid type: string \"5\", expected u64 at line 1 column 86"},
        ReadErrorCase{"negative size",
                      R"({"mirrors":[],"layers":[{"id":"a","file":"f","sha256":"x","installPath":"p","size":-1}]})",
                      "invalid value: integer `-1`, expected u64 at line 1 column 85"},
        ReadErrorCase{"fractional size",
                      R"({"mirrors":[],"layers":[{"id":"a","file":"f","sha256":"x","installPath":"p","size":1.5}]})",
                      "invalid type: floating point `1.5`, expected u64 at line 1 column 86"},
        ReadErrorCase{"required as a string",
                      R"({"mirrors":[],"layers":[{"id":"a","required":"yes","file":"f","sha256":"x","installPath":"p"}]})",
                      "invalid type: string \"yes\", expected a boolean at line 1 column 50"},
        ReadErrorCase{"required null",
                      R"({"mirrors":[],"layers":[{"id":"a","required":null}]})",
                      "invalid type: null, expected a boolean at line 1 column 49"},
        ReadErrorCase{"mirrors as a string", R"({"mirrors":"x","layers":[]})",
                      "invalid type: string \"x\", expected a sequence at line 1 column 14"},
        ReadErrorCase{"id as a number", R"({"mirrors":[],"layers":[{"id":5}]})",
                      "invalid type: integer `5`, expected a string at line 1 column 31"},
        ReadErrorCase{"title as an object", R"({"mirrors":[],"layers":[{"id":"a","title": {}}]})",
                      "invalid type: map, expected a string at line 1 column 43"},
        ReadErrorCase{"unknown key with a malformed value", R"({"extra": tru, "mirrors":[],"layers":[]})",
                      "expected ident at line 1 column 14"},
        ReadErrorCase{"cut short", R"({"mirrors":[])", "EOF while parsing an object at line 1 column 13"},
        ReadErrorCase{"trailing comma", R"({"mirrors":[],"layers":[],})", "trailing comma at line 1 column 27"},
        ReadErrorCase{"empty document", "", "EOF while parsing a value at line 1 column 0"}),
    [](const auto& info) {
      // Parameter names may contain only letters, digits and underscores, so every other character
      // becomes '_'; the unsigned char cast keeps isalnum defined for bytes above 127.
      std::string n = info.param.name;
      for (char& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

// Leading white space and an unknown key with nested content are ignored. size accepts the u64
// maximum 2^64 - 1. The second layer shows the defaults: a missing title is empty, required is
// false, and null size and version become nullopt.
TEST(ParseManifest, ReadsEveryFieldAsItStands) {
  auto m = parse_manifest(R"( {
    "mirrors": ["https://a.example/dist/", "b"],
    "extra": {"nested": [1, 2.5e3, {"x": null}], "s": "\u00e9"},
    "layers": [
      {"id": "node", "title": "Node", "file": "node.tar.gz", "sha256": "ABCDEF", "installPath": "VantorixFiles/node",
       "version": "20.1", "required": true, "size": 18446744073709551615},
      {"id": "", "file": "x.tgz", "sha256": "", "installPath": "x", "size": null, "version": null}
    ]
  }
)");
  ASSERT_TRUE(m.is_ok()) << m.error();
  ASSERT_EQ(m.value().mirrors.size(), 2u);
  EXPECT_EQ(m.value().mirrors[0], "https://a.example/dist/");
  ASSERT_EQ(m.value().layers.size(), 2u);
  const Layer& a = m.value().layers[0];
  EXPECT_EQ(a.id, "node");
  EXPECT_EQ(a.title, "Node");
  EXPECT_EQ(a.sha256, "ABCDEF");  // not lower-cased here
  EXPECT_EQ(a.install_path, "VantorixFiles/node");
  EXPECT_EQ(a.version, "20.1");
  EXPECT_TRUE(a.required);
  EXPECT_EQ(a.size, 18446744073709551615ull);
  const Layer& b = m.value().layers[1];
  EXPECT_EQ(b.id, "");
  EXPECT_EQ(b.title, "");
  EXPECT_EQ(b.display_title(), "");
  EXPECT_FALSE(b.required);
  EXPECT_FALSE(b.size.has_value());
  EXPECT_FALSE(b.version.has_value());
}

TEST(ParseManifest, EscapedKeysAndTextsAreDecoded) {
  auto m = parse_manifest(R"({"mirrors":["a\/b"],"layers":[{"\u0069d":"x\u00e9","file":"f","sha256":"s","installPath":"p"}]})");
  ASSERT_TRUE(m.is_ok()) << m.error();
  EXPECT_EQ(m.value().mirrors[0], "a/b");
  EXPECT_EQ(m.value().layers[0].id, "x\xc3\xa9");
}

// 100000 nested arrays inside an unknown key must stop at the parser's recursion limit with an
// error instead of exhausting the stack.
TEST(ParseManifest, DeepNestingInUnknownKeysIsAnErrorNotACrash) {
  std::string doc = R"({"x":)" + std::string(100000, '[') + std::string(100000, ']') + R"(,"mirrors":[],"layers":[]})";
  auto m = parse_manifest(doc);
  ASSERT_FALSE(m.is_ok());
  EXPECT_NE(m.error().find("recursion limit exceeded"), std::string::npos);
}

// Three built-in https sources; the third ends with "/" followed by the whole second source. With
// neither variable set, the built-ins come back unchanged and in order.
TEST(ManifestSources, WithoutEnvironmentTheBuiltInSourcesInOrder) {
  const auto built_in = built_in_manifest_sources();
  ASSERT_EQ(built_in.size(), 3u);
  EXPECT_TRUE(built_in[0].ends_with("/dist-v2.1.15/manifest.json"));
  EXPECT_TRUE(built_in[1].ends_with("/releases/download/v2.1.15/manifest.json"));
  EXPECT_EQ(built_in[2].substr(built_in[2].size() - built_in[1].size() - 1), "/" + built_in[1]);
  for (const auto& s : built_in) EXPECT_TRUE(s.starts_with("https://")) << s;
  EXPECT_EQ(manifest_sources_from(std::nullopt, std::nullopt, built_in), built_in);
}

// Entries are split on white space, ';' and ',', and empty pieces are dropped. Only first
// occurrences are kept: the first value gives one and two, the second adds b2 (two is a repeat),
// and the built-ins add b1 (b2 is a repeat).
TEST(ManifestSources, SplitsTrimsAndDropsRepeats) {
  const std::vector<std::string> built_in = {"https://b1/m.json", "https://b2/m.json"};
  // Blank, semicolon, CR LF, a repeat of the first at the end and a trailing comma; U+3000
  // (ideographic space) counts as white space.
  const auto sources = manifest_sources_from(
      "  http://one/m.json ;\r\n\xe3\x80\x80http://two/m.json\t,http://one/m.json,", "http://two/m.json;https://b2/m.json",
      built_in);
  // b2 keeps the place of its first occurrence, in the second variable.
  EXPECT_EQ(sources, (std::vector<std::string>{"http://one/m.json", "http://two/m.json", "https://b2/m.json",
                                               "https://b1/m.json"}));
}

// The URLS value comes first; the single-URL value holds an invalid UTF-8 byte, so it is ignored
// as a whole, leaving 1 + 3 built-ins = 4. Both variables are unset before any assertion, so a
// failure cannot leave them set for later tests.
TEST(ManifestSources, EnvironmentVariablesComeFirstAndInvalidUtf8IsIgnored) {
  ::setenv("VANTORIX_DIST_MANIFEST_URLS", "file:///a.json", 1);
  ::setenv("VANTORIX_DIST_MANIFEST_URL", "/b.json\xff", 1);
  auto sources = manifest_sources();
  ::unsetenv("VANTORIX_DIST_MANIFEST_URLS");
  ::unsetenv("VANTORIX_DIST_MANIFEST_URL");
  ASSERT_EQ(sources.size(), 4u);
  EXPECT_EQ(sources[0], "file:///a.json");
  EXPECT_EQ(std::vector<std::string>(sources.begin() + 1, sources.end()), built_in_manifest_sources());
}

// Both the manifest cache and the layer downloads live under
// VantorixFiles/data/.vantorix/dist-cache of the install root.
TEST(ManifestCachePath, UnderTheInstallRoot) {
  EXPECT_EQ(manifest_cache_path("/opt/v"), std::filesystem::path("/opt/v/VantorixFiles/data/.vantorix/dist-cache/manifest.json"));
  EXPECT_EQ(layer_download_dir("/opt/v"), std::filesystem::path("/opt/v/VantorixFiles/data/.vantorix/dist-cache/layers"));
}

// Expected local path under each platform's rules, or nullopt where that platform refuses the URL.
struct FileUrlCase {
  const char* url;
  std::optional<std::string> windows;
  std::optional<std::string> posix;
};

// Windows turns a drive path into backslash form and a host into a \\server\share path; POSIX
// keeps "/C:" as an ordinary folder and refuses a non-local host. Escapes such as %20 and %C3%A9
// are decoded on both, and %00 is refused on both.
TEST(FileUrlPath, WindowsAndPosixRules) {
  const FileUrlCase cases[] = {
      {"file:///C:/dist/manifest.json", "C:\\dist\\manifest.json", "/C:/dist/manifest.json"},
      {"file://localhost/C:/dist/manifest.json", "C:\\dist\\manifest.json", "/C:/dist/manifest.json"},
      {"file://server/share/manifest.json", "\\\\server\\share\\manifest.json", std::nullopt},
      {"file:///dist/manifest.json", std::nullopt, "/dist/manifest.json"},
      {"file:///C:/my%20dist/m.json", "C:\\my dist\\m.json", "/C:/my dist/m.json"},
      {"file:///opt/v%C3%A9/m.json", std::nullopt, "/opt/v\xc3\xa9/m.json"},
      {"file:///tmp/a%00b", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Every URL here must parse; refusing is left to the two path functions.
    auto u = url::parse(c.url);
    ASSERT_TRUE(u.has_value()) << c.url;
    EXPECT_EQ(windows_file_url_path(*u), c.windows) << c.url;
    EXPECT_EQ(posix_file_url_path(*u), c.posix) << c.url;
  }
}

}  // namespace
}  // namespace vantorix::dist
