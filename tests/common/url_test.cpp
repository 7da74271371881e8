// What the differential test cannot see: the error descriptions and the setters.
#include <gtest/gtest.h>

#include "common/url.h"

namespace vantorix::url {
namespace {

TEST(Url, ErrorDescriptionsNameTheFault) {
  struct Case {
    const char* input;
    const char* error;
  } cases[] = {
      {"relative/path", "relative URL without a base"},
      {"http://h:99999/", "invalid port number"},
      {"http://h:8x/", "invalid port number"},
      {"http://[1::2::3]/", "invalid IPv6 address"},
      {"http://1.2.3.4.5/", "invalid IPv4 address"},
      {"http://a%25b/", "forbidden domain code point"},
      {"http://a%00.%C3%A4/", "forbidden domain code point"},
      {"http://a%00.xn--mnchen-3ya/", "forbidden domain code point"},
      {"http://user@/", "missing host after credentials"},
      {"http:///", "missing host"},
  };
  for (const auto& c : cases) {
    auto r = parse_or_error(c.input);
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error(), c.error) << c.input;
  }
}

TEST(Url, InvalidUtf8IsReplacedNotPassedThrough) {
  auto u = parse("http://h/a\xff" "b");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->path, "/a%EF%BF%BDb");
}

TEST(Url, SetPortDropsTheDefaultAndRefusesHostlessUrls) {
  auto u = parse("http://localhost/");
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->set_port(9527));
  EXPECT_EQ(u->href(), "http://localhost:9527/");
  EXPECT_TRUE(u->set_port(80));
  EXPECT_EQ(u->href(), "http://localhost/");

  auto file = parse("file:///tmp/x");
  ASSERT_TRUE(file);
  EXPECT_FALSE(file->set_port(1));
  auto opaque = parse("mailto:a@b");
  ASSERT_TRUE(opaque);
  EXPECT_FALSE(opaque->set_port(1));
}

}  // namespace
}  // namespace vantorix::url
