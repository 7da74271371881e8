// Requests signed for the phone secure channel (the shared signature vectors) pass through
// phone_proxy_request to the fake phone agent, which checks every signature against what
// reached it: the method, the exact path and query, and the body.
#include <fstream>

#include <gtest/gtest.h>

#include "phone/phone_relay.h"
#include "platform/process.h"
#include "support/fixture_server.h"
#include "support/paths.h"

namespace vantorix {
namespace {

namespace fs = std::filesystem;
using shell::Json;

class FakePhoneAgent {
 public:
  FakePhoneAgent(const std::string& token, const std::vector<std::string>& launchers)
      : server_(options_for(token, launchers), "FAKE_PHONE_AGENT_PORT=", "fake phone agent"),
        base_url_("http://127.0.0.1:" + std::to_string(server_.port())) {}
  const std::string& base_url() const { return base_url_; }

 private:
  static platform::SpawnOptions options_for(const std::string& token, const std::vector<std::string>& launchers) {
    platform::SpawnOptions options;
    options.program = "/bin/sh";
    // The agent serves until its standard input closes: feed it a pipe that stays open
    // (for at most 5 minutes).
    options.args = {"-c", "sleep 300 | exec python3 \"$0\" \"$@\"", testing::fixture("fake_phone_agent.py").string(),
                    "--token", token, "--any-timestamp"};
    for (const auto& l : launchers) {
      options.args.push_back("--launcher");
      options.args.push_back(l);
    }
    return options;
  }

  testing::FixtureServer server_;
  std::string base_url_;
};

Result<std::string> relay(Json args) {
  shell::Invocation call{"phone_proxy_request", std::move(args), {}};
  return phone_proxy_request(call);
}

TEST(PhoneSignedRelay, SignatureVectorsVerifyAtTheAgent) {
  std::ifstream in(testing::fixture("phone-signature-vectors.json"));
  ASSERT_TRUE(in);
  const Json vectors = Json::parse(in);
  ASSERT_FALSE(vectors.empty());
  std::vector<std::string> launchers;
  for (const auto& v : vectors) {
    launchers.push_back(v["launcherId"].get<std::string>() + "=" + v["launcherSecret"].get<std::string>());
  }
  // Launchers that share an id share a secret in the vectors; the last entry would win.
  FakePhoneAgent agent("agent-token", launchers);

  for (const auto& v : vectors) {
    Json args = {{"baseUrl", agent.base_url()},
                 {"path", v["path"]},
                 {"method", v["method"]},
                 {"token", " agent-token "},
                 {"extraHeaders", v["headers"]}};
    if (!v["body"].get<std::string>().empty()) args["body"] = v["body"];
    auto r = relay(args);
    // The agent may not know the resource (a 404 after the signature check passed); a
    // signature or token it refuses answers 403 or 401.
    if (!r) {
      EXPECT_EQ(r.error().rfind("[403]", 0), std::string::npos) << v["name"] << ": " << r.error();
      EXPECT_EQ(r.error().rfind("[401]", 0), std::string::npos) << v["name"] << ": " << r.error();
      EXPECT_EQ(r.error().rfind("[404]", 0), 0u) << v["name"] << ": " << r.error();
    }
  }

  auto log = relay({{"baseUrl", agent.base_url()}, {"path", "/__fake/requests"}, {"method", "GET"}, {"token", "x"}});
  ASSERT_TRUE(log) << log.error();
  const Json seen = Json::parse(log.value());
  ASSERT_EQ(seen.size(), vectors.size());
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    EXPECT_EQ(seen[i]["target"], vectors[i]["path"]) << vectors[i]["name"];
    EXPECT_EQ(seen[i]["body"], vectors[i]["body"]) << vectors[i]["name"];
  }
}

}  // namespace
}  // namespace vantorix
