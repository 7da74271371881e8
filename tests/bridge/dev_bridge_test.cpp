// The development bridge's own checks, seen from the launcher's side: token and host,
// configuration files confined to the package, skill archives confined to the skills
// folder, and CORS only for the one origin it was given.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <sstream>

#include "common/http_client.h"
#include "bridge/bridge_process.h"
#include "bridge/bridge_relay.h"
#include "bridge/bridge_state.h"
#include "support/bridge_package.h"

namespace vantorix {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

Result<std::string> post(const std::string& path, const Json& body) { return proxy_request(path, "POST", body.dump()); }

// Reads a fixture archive and wraps it as a base64 data URL, the form the install endpoint takes
// in its "data" field.
std::string zip_data_url(const std::string& fixture) {
  std::ifstream in(testing::bridge_fixture(fixture), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string raw = ss.str();
  // Base64 turns each 3 bytes, rounded up, into 4 characters, and EVP_EncodeBlock also writes a
  // closing NUL, hence the +1. For example, 10 bytes give 4*((10+2)/3)=16 characters plus 1.
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  // n counts only the encoded characters, so this resize drops the NUL (16 in the example above).
  out.resize(static_cast<std::size_t>(n));
  return "data:application/zip;base64," + out;
}

// pkg_ is a member, so the package exists before SetUp starts the bridge, which then serves that
// package.
class DevBridge : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(ensure_bridge_started()); }
  // Sends straight to the bridge port instead of going through proxy_request, so each test chooses
  // exactly which token, Host and Origin headers arrive.
  http::Response direct(const std::string& method, const http::Headers& headers) {
    auto client = http::Client::create().value();
    http::Request r;
    r.method = method;
    r.url = bridge_url(bridge_port(), "/api/system/info");
    r.headers = headers;
    return client->send(r).value();
  }
  testing::BridgePackage pkg_;
};

TEST_F(DevBridge, ConfigFilesStayInsideThePackage) {
  // Writes a file and reads it back. Because the file now exists, the given default is ignored and
  // the stored object comes back.
  ASSERT_TRUE(post("/api/config/write", {{"path", "data/.vantorix/launcher/phone-agents.json"}, {"data", {{"a", 1}}}}));
  auto read = post("/api/config/read", {{"path", "data/.vantorix/launcher/phone-agents.json"}, {"default", {}}});
  ASSERT_TRUE(read);
  EXPECT_EQ(Json::parse(read.value())["data"], Json({{"a", 1}}));
  // For a file that does not exist, read answers with the caller's default under "data".
  auto missing = post("/api/config/read", {{"path", "imgapi_config.json"}, {"default", {{"d", true}}}});
  EXPECT_EQ(Json::parse(missing.value())["data"], Json({{"d", true}}));
  // Written atomically: no temporary file stays behind.
  for (const auto& e : fs::directory_iterator(pkg_.root() / "data/.vantorix/launcher"))
    EXPECT_EQ(e.path().filename(), "phone-agents.json");
  // The phone registry holds the phones' tokens: only the owner may read it.
  EXPECT_EQ(fs::status(pkg_.root() / "data/.vantorix/launcher/phone-agents.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // A link inside data that points outside the package: the path check must catch a link, not only
  // ".." segments.
  testing::TempFolder outside;
  fs::create_directory_symlink(outside.path(), pkg_.root() / "data" / "elsewhere");
  // An absolute path, a leading "..", a ".." that climbs past data, a path through the link, and
  // an empty path. Each one must fail as a client error.
  for (const std::string path : {"/etc/passwd", "../secret.json", "data/../../x.json", "data/elsewhere/x.json", ""}) {
    auto w = post("/api/config/write", {{"path", path}, {"data", 1}});
    ASSERT_FALSE(w) << path;
    // rfind with position 0 matches only at the start, so this checks that the error begins with
    // "[400] ".
    EXPECT_EQ(w.error().rfind("[400] ", 0), 0u) << w.error();
  }
  // Confirms that nothing reached the outside folder through the link.
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

TEST_F(DevBridge, SkillArchivesCannotReachOutsideTheSkillsFolder) {
  // The archive installs under the id "hello-skill", which readme and uninstall use below.
  auto ok = post("/api/skills/install_zip", {{"filename", "hello-skill.zip"}, {"data", zip_data_url("skill_hello.zip")}});
  ASSERT_TRUE(ok) << ok.error();
  auto list = Json::parse(proxy_request("/api/skills/list", "GET", std::nullopt).value());
  ASSERT_EQ(list["skills"].size(), 1u);
  EXPECT_EQ(list["skills"][0]["name"], "Hello");
  EXPECT_EQ(list["skills"][0]["hasReadme"], true);
  auto readme = Json::parse(post("/api/skills/readme", {{"id", "hello-skill"}}).value());
  EXPECT_EQ(readme["content"], "# Hello\nsays hello\n");

  // This archive holds an entry that would land outside its skill. Install must refuse it and
  // leave neither the escaped file nor a partly written skill folder.
  auto bad = post("/api/skills/install_zip", {{"filename", "escape.zip"}, {"data", zip_data_url("skill_escape.zip")}});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("zip_entry_outside_skill"), std::string::npos) << bad.error();
  EXPECT_FALSE(fs::exists(pkg_.root() / "escaped.txt"));
  EXPECT_FALSE(fs::exists(pkg_.root() / "skills" / "escape"));

  ASSERT_TRUE(post("/api/skills/uninstall", {{"id", "hello-skill"}}));
  EXPECT_FALSE(fs::exists(pkg_.root() / "skills" / "hello-skill"));
  // A ".." id, which names the skills folder's parent, must not be uninstalled.
  EXPECT_FALSE(post("/api/skills/uninstall", {{"id", ".."}}));
}

TEST_F(DevBridge, TokenAndHostAreChecked) {
  // A missing or wrong token gives 401. With the right token, a localhost Host on the bridge port
  // passes, and any other host gives 403.
  EXPECT_EQ(direct("GET", {}).status, 401);
  EXPECT_EQ(direct("GET", {{"X-Bridge-Token", "wrong"}}).status, 401);
  EXPECT_EQ(direct("GET", {{"X-Bridge-Token", pkg_.token()}}).status, 200);
  EXPECT_EQ(direct("GET", {{"X-Bridge-Token", pkg_.token()}, {"Host", "localhost:" + std::to_string(bridge_port())}}).status,
            200);
  EXPECT_EQ(direct("GET", {{"X-Bridge-Token", pkg_.token()}, {"Host", "attacker.example:80"}}).status, 403);
  // Without the CORS switch no origin is answered.
  auto r = direct("GET", {{"X-Bridge-Token", pkg_.token()}, {"Origin", "http://127.0.0.1:5173"}});
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), std::nullopt);
}

// The core service's start-up, as the service page follows it.
struct DevCore : ::testing::TestWithParam<const char*> {};

// The "start-fails" mode is a development switch that makes the core exit, and the environment
// variable shortens the simulated start-up to 0.3 s. Status is polled, for 15 s at most, until it
// leaves "starting".
TEST_P(DevCore, StartUpPassesItsStagesAndEndsRunningOrFailed) {
  const bool fails = std::string(GetParam()) == "start-fails";
  testing::ScopedEnv fast("VANTORIX_DEV_STARTUP_SECONDS", "0.3");
  testing::BridgePackage pkg(GetParam());
  ASSERT_TRUE(ensure_bridge_started());
  ASSERT_TRUE(post("/api/process/start", Json::object()));
  Json status;
  ASSERT_TRUE(testing::eventually(
      [&] {
        status = Json::parse(proxy_request("/api/process/status", "GET", std::nullopt).value());
        return status["startupState"] != "starting";
      },
      std::chrono::milliseconds(15000)));
  // The log is read from offset 0 with a large byte cap, so the first stage lines are present.
  auto log = Json::parse(proxy_request("/api/log/get?offset=0&tail=1&maxBytes=200000", "GET", std::nullopt).value());
  const std::string text = log["log"];
  // find returns npos, the largest value, for an absent line. A stage missing on the left of
  // EXPECT_LT therefore fails the check, while one missing only on the right passes it.
  const auto at = [&](const std::string& line) { return text.find(line); };
  ASSERT_NE(at("[core] stage: starting\n"), std::string::npos) << text;
  EXPECT_LT(at("[core] stage: starting\n"), at("[core] stage: waiting\n"));
  EXPECT_LT(at("[core] stage: waiting\n"), at("[core] stage: bridge starting\n"));
  if (fails) {
    EXPECT_EQ(status["startupState"], "failed");
    EXPECT_EQ(status["running"], false);
    EXPECT_EQ(status["startupError"], "core service exited with code 1: the gateway could not start (development switch start-fails)");
  } else {
    EXPECT_EQ(status["startupState"], "running");
    EXPECT_EQ(status["running"], true);
    EXPECT_EQ(status["portReady"], true);
    EXPECT_EQ(status["startupStage"], "ready");
    EXPECT_EQ(status["startupError"], "");
    EXPECT_NE(at("[core] stage: ready\n"), std::string::npos);
  }
  // Stops the core so the next parameter starts from a stopped service.
  ASSERT_TRUE(post("/api/process/stop", Json::object()));
}

// Runs once in normal mode (empty switch) and once with start-fails.
INSTANTIATE_TEST_SUITE_P(Modes, DevCore, ::testing::Values("", "start-fails"));

// Before applying, the check offers an update. After update/do, both the check's current version
// and the system info report the version that update/do returned.
TEST(DevBridgeUpdate, OffersOneCoreUpdateUntilItIsApplied) {
  testing::BridgePackage pkg;
  ASSERT_TRUE(ensure_bridge_started());
  auto check = [] { return Json::parse(proxy_request("/api/update/check", "GET", std::nullopt).value()); };
  EXPECT_EQ(check()["hasUpdate"], true);
  auto applied = Json::parse(post("/api/update/do", Json::object()).value());
  EXPECT_EQ(applied["success"], true);
  EXPECT_EQ(check()["hasUpdate"], false);
  EXPECT_EQ(check()["current"], applied["current_version"]);
  auto info = Json::parse(proxy_request("/api/system/info", "GET", std::nullopt).value());
  EXPECT_EQ(info["vantorix_version"], applied["current_version"]);
}

TEST(DevBridgeCors, AnswersOnlyTheGivenOrigin) {
  // Setting this variable before the bridge starts turns on CORS for that single origin.
  testing::ScopedEnv cors("VANTORIX_BRIDGE_CORS_ORIGIN", "http://127.0.0.1:5173");
  testing::BridgePackage pkg;
  ASSERT_TRUE(ensure_bridge_started());
  auto client = http::Client::create().value();
  auto send = [&](const std::string& method, const std::string& origin) {
    http::Request r;
    r.method = method;
    r.url = bridge_url(bridge_port(), "/api/system/info");
    r.headers = {{"Origin", origin}};
    // The preflight goes out without the token, as a browser's would, and must still get 204 with
    // the allowed headers.
    if (method != "OPTIONS") r.headers.emplace_back("X-Bridge-Token", pkg.token());
    return client->send(r).value();
  };
  auto preflight = send("OPTIONS", "http://127.0.0.1:5173");
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.header("Access-Control-Allow-Origin"), "http://127.0.0.1:5173");
  EXPECT_EQ(preflight.header("Access-Control-Allow-Headers"), "Content-Type, X-Bridge-Token");
  auto get = send("GET", "http://127.0.0.1:5173");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.header("Access-Control-Allow-Origin"), "http://127.0.0.1:5173");
  // A different origin gets a response with no Access-Control-Allow-Origin header at all.
  EXPECT_EQ(send("GET", "http://evil.example").header("Access-Control-Allow-Origin"), std::nullopt);
}

}  // namespace
}  // namespace vantorix
