// The phone-agent address table (shared with the page's normaliser test) and the local-host rule.
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "phone/phone_address.h"
#include "support/paths.h"

namespace vantorix {
namespace {

// Each case in the shared table holds an "input" and either the normalised "result" or the exact
// "error" text. A case that has "result" must succeed with exactly that value, and any other case
// must fail with its "error".
TEST(PhoneAddress, SharedCaseTable) {
  std::ifstream in(testing::fixture("phone-address-cases.json"));
  ASSERT_TRUE(in) << "tests/fixtures/phone-address-cases.json";
  const auto doc = nlohmann::json::parse(in);
  // An empty or missing case list would let the loop check nothing, so it fails the test instead.
  ASSERT_FALSE(doc["cases"].empty());
  for (const auto& c : doc["cases"]) {
    const std::string input = c["input"];
    auto got = normalize_phone_base_url(input);
    if (c.contains("result")) {
      ASSERT_TRUE(got) << input << " failed with " << got.error();
      EXPECT_EQ(got.value(), c["result"].get<std::string>()) << input;
    } else {
      ASSERT_FALSE(got) << input << " gave " << got.value();
      EXPECT_EQ(got.error(), c["error"].get<std::string>()) << input;
    }
  }
}

// Neighbouring values mark each edge. 172.16 and 172.31 are local, while 172.15, 172.32 and
// 192.169 are not. Short or zero-padded dotted forms, an octet of 256, a trailing dot, and IPv6
// text in brackets or with a suffix are all not local. Only the case of "localhost" is ignored.
TEST(PhoneAddress, LocalHosts) {
  struct Case {
    const char* host;
    bool local;
  } cases[] = {
      {"localhost", true},   {"LOCALHOST", true},    {"localhost.", false},     {"10.255.0.1", true},
      {"127.0.0.1", true},   {"127.1", false},       {"192.168.0.1", true},     {"192.169.0.1", false},
      {"172.16.0.1", true},  {"172.31.0.1", true},   {"172.15.0.1", false},     {"172.32.0.1", false},
      {"11.0.0.1", false},   {"010.0.0.1", false},   {"10.0.0.256", false},     {"::1", true},
      {"0:0:0:0:0:0:0:1", true}, {"::2", false},     {"[::1]", false},          {"::1]/x", false},
      {"", false},           {"myphone", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_local_host(c.host), c.local) << c.host;
}

}  // namespace
}  // namespace vantorix
