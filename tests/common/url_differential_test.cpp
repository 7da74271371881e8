// Our URL parser against Node's built-in WHATWG URL class: every input of the table and of
// the generated corpus in tests/fixtures/url must give the same components, or fail in both.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/url.h"
#include "support/paths.h"

namespace {

using nlohmann::json;

std::string run_oracle() {
  std::string command = "node '" + vantorix::testing::fixture("url/oracle.js").string() + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return {};
  std::string out;
  char buf[65536];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  int status = pclose(pipe);
  return status == 0 ? out : std::string();
}

json components(const vantorix::url::Url& u) {
  return {{"href", u.href()},         {"protocol", u.protocol()}, {"username", u.username},
          {"password", u.password},   {"hostname", u.hostname()}, {"port", u.port ? std::to_string(*u.port) : ""},
          {"pathname", u.pathname()}, {"search", u.search()},     {"hash", u.hash()},
          {"origin", u.origin()}};
}

TEST(UrlDifferential, MatchesNodeOnTableAndCorpus) {
  const std::string oracle = run_oracle();
  ASSERT_FALSE(oracle.empty()) << "node did not run tests/fixtures/url/oracle.js";
  const json cases = json::parse(oracle);
  ASSERT_GT(cases.size(), 1000u);

  int mismatches = 0;
  for (const auto& c : cases) {
    const std::string input = c["input"];
    std::optional<vantorix::url::Url> base;
    if (!c["base"].is_null()) {
      base = vantorix::url::parse(c["base"].get<std::string>());
      ASSERT_TRUE(base) << "base " << c["base"];
    }
    auto ours = vantorix::url::parse(input, base ? &*base : nullptr);
    json got = ours ? components(*ours) : json(nullptr);
    if (got.is_object() && c["expect"].is_object() && c["expect"].size() == 1) {
      got = {{"href", got["href"]}};  // a written-out expectation (tests/fixtures/url/node-divergences.json)
    }
    if (got != c["expect"]) {
      ++mismatches;
      ADD_FAILURE() << "input " << json(input).dump() << " base " << c["base"].dump() << "\n  node: "
                    << c["expect"].dump() << "\n  ours: " << got.dump();
      if (mismatches > 40) return;
    }
  }
}

}  // namespace
