// Loading the manifest from its sources against a loopback mirror, with the cache copy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bootstrap/dist_text.h"
#include "bootstrap/manifest_loader.h"
#include "support/dist_helpers.h"

namespace vantorix::dist {
namespace {

namespace fs = std::filesystem;
using testing::DistTempDir;

const char* kGood = R"({"mirrors":["http://m1/"],"layers":[{"id":"node","file":"n.tgz","sha256":"aa","installPath":"n"}]})";
const char* kOther = R"({"mirrors":[],"layers":[]})";

class ManifestLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    good_name_ = testing::unique_name("manifest");
    broken_name_ = testing::unique_name("broken");
    testing::write_text_file(testing::shared_mirror_root() / good_name_, kGood);
    testing::write_text_file(testing::shared_mirror_root() / broken_name_, "{\"mirrors\":");
    // Every line the loader logs is appended here in order, so tests can assert the exact log
    // output; the lambda is stored in options_, a member of the same fixture, so capturing this
    // stays valid for the fixture's lifetime.
    options_.log = [this](const std::string& line) { lines_.push_back(line); };
  }
  // The mode string selects how the loopback mirror answers for that file; the expected errors
  // below show, for example, that "404" yields HTTP status 404 and "cut500" status 500.
  std::string url(const std::string& mode, const std::string& name) const {
    return testing::shared_mirror().base(mode) + "/" + name;
  }
  // Same layout that manifest_cache_path builds under an install root, here rooted at tmp_/root;
  // the file does not exist at the start of a test, so tests that never write it exercise the
  // no-cache path.
  fs::path cache() const { return tmp_.path() / "root" / "VantorixFiles" / "data" / ".vantorix" / "dist-cache" / "manifest.json"; }

  DistTempDir tmp_;
  std::string good_name_, broken_name_;
  DistOptions options_;
  std::vector<std::string> lines_;
};

// Sources are tried in the given order: the 404 is passed over without a log line, the second
// source's bytes are written to the cache unchanged, and exactly one log line names the source
// that won.
TEST_F(ManifestLoad, A404ThenAGoodSourceCachesTheSecondsBytes) {
  const std::string bad = url("404", good_name_);
  const std::string good = url("ok", good_name_);
  auto m = load_manifest({bad, good}, cache(), options_);
  ASSERT_TRUE(m.is_ok()) << m.error();
  EXPECT_EQ(m.value().layers.at(0).id, "node");
  EXPECT_EQ(testing::read_text_file(cache()), kGood);
  EXPECT_EQ(lines_, std::vector<std::string>{"[bootstrap] manifest loaded from " + good});
}

// The error joins every source failure in input order with " | " inside brackets, then appends the
// cache failure; a failed load logs nothing and creates no cache file.
TEST_F(ManifestLoad, EverySourceFailingWithoutACacheListsEveryFailureInOrder) {
  const std::string status = url("404", good_name_);
  // A failed status whose body is cut short is still reported by its status.
  const std::string cut = url("cut500", good_name_);
  const std::string parse = url("ok", broken_name_);
  // An uppercase scheme is not matched, so the text is opened as a file path and fails with the
  // system's missing-file message.
  const std::string upper = "HTTPS://example.invalid/m.json";  // not a URL scheme we match: a plain path
  // A file URL naming a host other than the local machine is refused before any file access.
  const std::string not_local = "file://server/share/m.json";
  // Port 1 on loopback has no listener, so the connect fails; the text after "manifest fetch: "
  // comes from the HTTP client, which is why only the prefix up to there is compared.
  const std::string refused = "http://127.0.0.1:1/m.json";
  auto m = load_manifest({status, cut, parse, upper, not_local, refused}, cache(), options_);
  ASSERT_FALSE(m.is_ok());
  const std::string& e = m.error();
  const std::string expected_start =
      "manifest unavailable; sources failed [" + status + ": manifest status: HTTP status 404 for " + status + " | " +
      cut + ": manifest status: HTTP status 500 for " + cut + " | " + parse + ": manifest parse: EOF while parsing a value at line 1 column 11 | " + upper + ": manifest file " + upper +
      ": No such file or directory | " + not_local + ": manifest file url is not local: " + not_local + " | " + refused +
      ": manifest fetch: ";
  // Compared as a prefix because the refused connection's message is not fixed.
  EXPECT_EQ(e.substr(0, expected_start.size()), expected_start) << e;
  // cache() was never written in this test, so the cache read is the final failure.
  EXPECT_TRUE(e.ends_with("]; cache " + cache().string() + " failed: No such file or directory")) << e;
  EXPECT_TRUE(lines_.empty());
  EXPECT_FALSE(fs::exists(cache()));
}

// Log lines and errors name each source with its user part and query removed, so credentials never
// appear in either.
TEST_F(ManifestLoad, SourcesAreNamedWithoutTheirUserPartOrQuery) {
  const auto with_credentials = [](const std::string& plain) { return "http://deploy:pw9@" + plain.substr(7) + "?token=q9"; };
  const std::string bad = url("404", good_name_);
  const std::string good = url("ok", good_name_);
  auto m = load_manifest({with_credentials(bad), with_credentials(good)}, cache(), options_);
  ASSERT_TRUE(m.is_ok()) << m.error();
  EXPECT_EQ(lines_, std::vector<std::string>{"[bootstrap] manifest loaded from " + good});

  // After the first load cache() is a regular file, so cache()/"none" can never be read and the
  // load fails; only the start of the error is pinned, leaving the cache part open. The file URL
  // also loses its query.
  auto failed = load_manifest({with_credentials(bad), "file://server/share/m.json?token=q9"}, cache() / "none", options_);
  ASSERT_FALSE(failed.is_ok());
  EXPECT_TRUE(failed.error().starts_with("manifest unavailable; sources failed [" + bad + ": manifest status: HTTP status 404 for " +
                                         bad + " | file://server/share/m.json: manifest file url is not local: file://server/share/m.json]"))
      << failed.error();
}

TEST(AddressForLog, DropsTheUserPartQueryAndFragmentOfAddressesOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://u:pw9@h:8443/dist/m.json?token=q9#f", "https://h:8443/dist/m.json"},
      {"http://u@h?k=q9", "http://h"},
      {"HTTPS://a@b:pw9@h/x#k", "HTTPS://h/x"},
      {"https://h/@scope/pkg", "https://h/@scope/pkg"},
      {"/srv/dist/m.json?x", "/srv/dist/m.json?x"},
      {"C:/dist/u:p@x", "C:/dist/u:p@x"},
      {"1x://u:p@h/", "1x://u:p@h/"},
  };
  for (const auto& [address, named] : cases) EXPECT_EQ(address_for_log(address), named) << address;
}

// When every source fails but a cache exists, the cache is used and the source failures are not
// logged; the empty layer list proves kOther, not a source, was read.
TEST_F(ManifestLoad, EverySourceFailingFallsBackToTheCacheSilently) {
  testing::write_text_file(cache(), kOther);
  auto m = load_manifest({url("404", good_name_)}, cache(), options_);
  ASSERT_TRUE(m.is_ok()) << m.error();
  EXPECT_TRUE(m.value().layers.empty());
  EXPECT_EQ(lines_, std::vector<std::string>{"[bootstrap] manifest loaded from local cache " + cache().string()});
}

// The second source serves broken JSON, so the load falls back to the cache from the first call
// and the cached bytes stay kGood: only a body that parses is written.
TEST_F(ManifestLoad, ADamagedSourceNeverReplacesTheCache) {
  auto first = load_manifest({url("ok", good_name_)}, cache(), options_);
  ASSERT_TRUE(first.is_ok());
  auto second = load_manifest({url("ok", broken_name_)}, cache(), options_);
  ASSERT_TRUE(second.is_ok()) << second.error();
  EXPECT_EQ(testing::read_text_file(cache()), kGood);
}

// With no sources the cache is the only input; "[]" is valid JSON but an array, so it fails as a
// manifest and the error carries the "cached manifest parse" prefix.
TEST_F(ManifestLoad, ADamagedCacheIsReported) {
  testing::write_text_file(cache(), "[]");
  auto m = load_manifest({}, cache(), options_);
  ASSERT_FALSE(m.is_ok());
  EXPECT_EQ(m.error(), "cached manifest parse: invalid type: sequence, expected struct Manifest at line 1 column 0");
}

// The limit is 16 << 20 = 16,777,216 bytes. at_limit pads kGood with spaces to exactly that size
// and over adds one more byte, so each case checks both sides of the boundary over HTTP, over HTTP
// in the mirror's "nolength" mode, and as a plain file path.
TEST_F(ManifestLoad, AManifestOverSixteenMebibytesIsRefusedAndNotCached) {
  // A valid manifest padded with white space: only its size is wrong.
  constexpr std::size_t kLimit = 16u << 20;
  const std::string at_limit = kGood + std::string(kLimit - std::string(kGood).size(), ' ');
  const std::string over = at_limit + " ";
  const std::string name = testing::unique_name("huge");
  const fs::path file = testing::shared_mirror_root() / name;
  struct Case {
    std::string source;
    std::string failure;  // after "<source>: "
  };
  const Case cases[] = {
      {url("ok", name), "manifest body: response body over the limit of 16 MiB"},
      {url("nolength", name), "manifest body: response body over the limit of 16 MiB"},
      {file.string(), "manifest file " + file.string() + ": file over the limit of 16 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    // Rewritten every pass because the previous pass left the at-limit copy in place.
    testing::write_text_file(file, over);
    auto refused = load_manifest({c.source}, cache(), options_);
    ASSERT_FALSE(refused.is_ok());
    EXPECT_THAT(refused.error(), ::testing::HasSubstr("[" + c.source + ": " + c.failure + "]"));
    EXPECT_FALSE(fs::exists(cache()));

    testing::write_text_file(file, at_limit);
    auto taken = load_manifest({c.source}, cache(), options_);
    ASSERT_TRUE(taken.is_ok()) << taken.error();
    // Removed so the next pass's check that a refused load leaves no cache starts from an empty
    // state.
    fs::remove(cache());
  }
}

// A redirect to an ftp address is not followed: the fetch fails for that source with the client's
// unsupported-protocol message.
TEST_F(ManifestLoad, RedirectsLeadOnlyToHttpOrHttps) {
  const std::string source = url("ftp", good_name_);
  auto m = load_manifest({source}, cache(), options_);
  ASSERT_FALSE(m.is_ok());
  EXPECT_THAT(m.error(), ::testing::HasSubstr(source + ": manifest fetch: Protocol \"ftp\" not supported")) << m.error();
}

// The same file is reached three ways: a file URL with the space escaped as %20, the same URL with
// host "localhost", and the plain path. Each load logs the source exactly as it was given.
TEST_F(ManifestLoad, FileUrlsAndPlainPaths) {
  const fs::path file = tmp_.path() / "local dir" / "m.json";
  testing::write_text_file(file, kOther);
  for (const std::string& source : {"file://" + (tmp_.path() / "local%20dir" / "m.json").string(),
                                    "file://localhost" + (tmp_.path() / "local%20dir" / "m.json").string(),
                                    file.string()}) {
    // Cleared each pass because the log accumulates across loads.
    lines_.clear();
    auto m = load_manifest({source}, cache(), options_);
    ASSERT_TRUE(m.is_ok()) << source << ": " << m.error();
    EXPECT_EQ(lines_, std::vector<std::string>{"[bootstrap] manifest loaded from " + source});
  }
}

// The mirror's "latin1" mode serves a body whose title holds the single byte \xe9; both the parsed
// title and the cache file hold its two-byte UTF-8 form, so the cache is always UTF-8 whatever the
// source's charset.
TEST_F(ManifestLoad, HttpBodiesAreDecodedByTheirCharsetAndCachedAsUtf8) {
  const std::string name = testing::unique_name("latin1");
  testing::write_text_file(testing::shared_mirror_root() / name,
                           "{\"mirrors\":[],\"layers\":[{\"id\":\"a\",\"title\":\"Caf\xe9\",\"file\":\"f\",\"sha256\":\"s\","
                           "\"installPath\":\"p\"}]}");
  auto m = load_manifest({url("latin1", name)}, cache(), options_);
  ASSERT_TRUE(m.is_ok()) << m.error();
  EXPECT_EQ(m.value().layers.at(0).title, "Caf\xc3\xa9");
  EXPECT_NE(testing::read_text_file(cache()).find("Caf\xc3\xa9"), std::string::npos);
}

// The space in the host makes URL parsing fail, which is reported as that source's failure with
// the "manifest file url parse" prefix.
TEST_F(ManifestLoad, AFileUrlThatDoesNotParseIsReported) {
  auto m = load_manifest({"file://bad host/m.json"}, cache(), options_);
  ASSERT_FALSE(m.is_ok());
  EXPECT_NE(m.error().find("[file://bad host/m.json: manifest file url parse: "), std::string::npos) << m.error();
}

// A regular file stands where the cache folder's parent should be, so creating the folder and
// writing the file both fail. Both failures are logged, in that order, before the success line,
// and the manifest is still returned.
TEST_F(ManifestLoad, ACacheThatCannotBeWrittenIsOnlyReported) {
  // The cache's folder is a file: the folder and the write both fail; the load succeeds.
  testing::write_text_file(tmp_.path() / "blocker", "x");
  const fs::path blocked = tmp_.path() / "blocker" / "dist-cache" / "manifest.json";
  const std::string good = url("ok", good_name_);
  auto m = load_manifest({good}, blocked, options_);
  ASSERT_TRUE(m.is_ok()) << m.error();
  ASSERT_EQ(lines_.size(), 3u);
  EXPECT_TRUE(lines_[0].starts_with("[bootstrap] manifest cache dir failed: ")) << lines_[0];
  EXPECT_EQ(lines_[1], "[bootstrap] manifest cache write failed: Not a directory");
  EXPECT_EQ(lines_[2], "[bootstrap] manifest loaded from " + good);
}

TEST_F(ManifestLoad, ASourceThatStallsAfterItsHeadersFailsItsBodyAndTheNextOneIsTried) {
  // Shortened to one second so the stalled body is given up on quickly instead of after the
  // default period.
  options_.limits.low_speed_period = std::chrono::seconds(1);
  const std::string stalled = url("stall", good_name_);
  const std::string good = url("ok", good_name_);
  auto m = load_manifest({stalled}, cache(), options_);
  ASSERT_FALSE(m.is_ok());
  EXPECT_NE(m.error().find("[" + stalled + ": manifest body: "), std::string::npos) << m.error();
  // With a good source after the stalled one, the body failure moves on to the next source and the
  // load succeeds.
  ASSERT_TRUE(load_manifest({stalled, good}, cache(), options_).is_ok());
}

}  // namespace
}  // namespace vantorix::dist
