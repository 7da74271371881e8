// Our URL parser against Node's built-in WHATWG URL class: every input of the table and of
// the generated corpus in tests/fixtures/url must give the same components, or fail in both.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/url.h"
#include "support/dist_helpers.h"
#include "support/paths.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The folder the command was typed in. CTest runs a test in its build folder but passes the
// environment on unchanged, so PWD still names the caller's folder.
fs::path working_folder() {
  if (const char* pwd = std::getenv("PWD"); pwd && fs::path(pwd).is_absolute() && fs::is_directory(pwd)) return pwd;
  return fs::current_path();
}

// The oracle's output, or nothing when it failed. A relative VANTORIX_URL_FUZZ_CORPUS is
// handed to it resolved against the working folder.
std::string run_oracle() {
  if (const char* corpus = std::getenv("VANTORIX_URL_FUZZ_CORPUS"); corpus && *corpus && fs::path(corpus).is_relative()) {
    setenv("VANTORIX_URL_FUZZ_CORPUS", (working_folder() / corpus).lexically_normal().c_str(), 1);
  }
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

// Sets an environment variable for one scope and puts the earlier value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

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

// A corpus named by a path relative to the folder the test was started from is read; one
// that holds no file, or is not there, fails the run rather than comparing without it.
TEST(UrlDifferential, CorpusFolderIsReadOrTheRunFails) {
  vantorix::testing::DistTempDir tmp;
  fs::create_directories(tmp.path() / "filled" / "sub");
  fs::create_directories(tmp.path() / "empty" / "sub");
  const std::string marker = "http://corpus-marker.test/only-in-the-corpus";
  std::ofstream(tmp.path() / "filled" / "sub" / "input") << marker;

  const struct Case {
    std::string corpus;
    bool runs;
  } cases[] = {
      {"filled", true},
      {(tmp.path() / "filled").string(), true},
      {"empty", false},
      {"missing", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.corpus);
    ScopedEnv pwd("PWD", tmp.path().string());
    ScopedEnv corpus("VANTORIX_URL_FUZZ_CORPUS", c.corpus);
    const std::string out = run_oracle();
    if (!c.runs) {
      EXPECT_TRUE(out.empty());
      continue;
    }
    ASSERT_FALSE(out.empty());
    bool found = false;
    for (const auto& entry : json::parse(out)) found = found || entry["input"] == marker;
    EXPECT_TRUE(found) << "the corpus's input is not among the oracle's cases";
  }
}

}  // namespace
