// The self-update against a loopback HTTPS server whose certificate comes from a test
// certificate authority made for the test run; the update client is told about it through
// UpdateTransport, never through the environment.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/sha256.h"
#include "launcher_update/launcher_update.h"
#include "app/shutdown.h"
#include "bridge/bridge_process.h"
#include "bridge/bridge_state.h"
#include "platform/files.h"
#include "platform/process.h"
#include "support/bridge_package.h"
#include "support/dist_helpers.h"
#include "support/fixture_server.h"
#include "support/normal_user.h"
#include "support/paths.h"
#include "support/phone_agent_server.h"

namespace vantorix {
namespace {

namespace fs = std::filesystem;
using shell::Json;
using testing::fixture;
using testing::read_text_file;
using testing::write_text_file;

// Every malformed installer digest gets this message, whether it is missing, too short, too long,
// not hexadecimal or empty. Tests match it exactly or as a prefix of the returned error.
const std::string kDigestError = "安装包 sha256 必须是 64 位十六进制字符串";

// Counts how often the launcher leaves for the update.
struct LeaveRecorder {
  int leaves = 0;
  // The hook captures this, so the recorder must outlive every call of the returned function.
  LeaveForUpdate hook() {
    return [this] { ++leaves; };
  }
};

// Sets an environment variable for the life of the object (unset: nullptr).
class ScopedEnv {
 public:
  // The previous value is saved before the change, so the destructor can restore it exactly,
  // including its absence. setenv copies the value, so a temporary's c_str() may be passed as the
  // value.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  // Only the pointer is kept, so the name must outlive the object; every use in this file passes a
  // string literal.
  const char* name_;
  std::optional<std::string> old_;
};

// Runs the fixture shell script to make a test CA and a server certificate in dir, then serves
// dir/www over HTTPS with that certificate.
class UpdateServer {
 public:
  explicit UpdateServer(const fs::path& dir) : root_(dir / "www") {
    fs::create_directories(root_);
    const std::string make_ca = "sh '" + fixture("update/make_test_ca.sh").string() + "' '" + dir.string() + "'";
    // A failed CA script throws, which fails the fixture's SetUp before any test body runs.
    if (std::system(make_ca.c_str()) != 0) throw std::runtime_error("openssl could not make the test CA");
    ca_file_ = (dir / "ca.pem").string();
    // server_ is optional so that the server is started only in the constructor body, after the
    // certificate files exist.
    server_.emplace(testing::python_script(fixture("update/update_server.py"),
                                           {"--root", root_.string(), "--cert", (dir / "server.pem").string(),
                                            "--key", (dir / "server.key").string()}),
                    "PORT=", "update server");
  }

  // The host parameter lets a test reach the same server under the numeric loopback address, which
  // the allow-list treats as a different host from the default one.
  std::string url(const std::string& path, const std::string& host = "localhost") const {
    return "https://" + host + ":" + std::to_string(server_->port()) + "/" + path;
  }
  void put(const std::string& name, const std::string& content) const { write_text_file(root_ / name, content); }
  // The server appends a line per request to requests.log, holding the path and a tab-separated
  // second field. An absent file means no request has come yet and is read as empty.
  std::string requests_log() const {
    return fs::exists(root_ / "requests.log") ? read_text_file(root_ / "requests.log") : "";
  }
  const std::string& ca_file() const { return ca_file_; }

 private:
  fs::path root_;
  std::string ca_file_;
  std::optional<testing::FixtureServer> server_;
};

class LauncherUpdate : public ::testing::Test {
 protected:
  // Every test gets a fresh directory, CA and server, and transport_ is pointed at that CA file
  // alone.
  void SetUp() override {
    dir_ = std::make_unique<testing::DistTempDir>();
    server_ = std::make_unique<UpdateServer>(dir_->path());
    tmp_ = dir_->path() / "tmp";
    fs::create_directories(tmp_);
    transport_.ca_file = server_->ca_file();
  }

  // A check whose source is the manifest `content`, served as `name`.
  Result<Json> check_with(const std::string& name, const std::string& content) {
    server_->put(name, content);
    ScopedEnv source("VANTORIX_LAUNCHER_UPDATE_URL", server_->url(name).c_str());
    return check_launcher_update(transport_);
  }

  std::string manifest(const std::string& members) const {
    // Version 2.1.20 is one above the 2.1.19 that the checks report as current, so a valid
    // manifest made here counts as available. members must begin with its own comma.
    return "{\"version\":\"2.1.20\",\"url\":\"" + server_->url("setup") + "\"" + members + "}";
  }

  std::vector<fs::path> tmp_files() const {
    std::vector<fs::path> out;
    // Only file names are kept, so comparisons do not depend on where the temporary directory is.
    for (const auto& e : fs::directory_iterator(tmp_)) out.push_back(e.path().filename());
    return out;
  }

  std::unique_ptr<testing::DistTempDir> dir_;
  std::unique_ptr<UpdateServer> server_;
  fs::path tmp_;
  UpdateTransport transport_;
  // The variable is unset for every test, so a value in the environment that runs the tests cannot
  // widen the allow-list.
  ScopedEnv no_allow_{"VANTORIX_LAUNCHER_UPDATE_ALLOW_HOSTS", nullptr};
};

// This digest is well formed but matches no served file. It is used where only the form matters,
// or where a mismatch is wanted.
const std::string kSha = std::string(64, 'a');

TEST_F(LauncherUpdate, CheckReadsTheManifest) {
  // The digest is given in upper case while the expected result carries kSha in lower case, which
  // shows that the check normalises it.
  const std::string digest = ",\"sha256\":\"" + std::string(64, 'A') + "\"";
  struct Case {
    const char* what;
    std::string members;  // besides version and url
    std::string version;
    bool available;
    std::string notes;
  } cases[] = {
      {"notes as a list", digest + ",\"notes\":[\"one\",\"two\"]", "2.1.20", true, "one\ntwo"},
      {"notes null", digest + ",\"notes\":null", "2.1.20", true, ""},
      {"notes absent, unknown keys ignored", digest + ",\"extra\":{\"x\":[1]}", "2.1.20", true, ""},
      {"notes text", digest + ",\"notes\":\"fixes\"", "2.1.20", true, "fixes"},
      {"same version", digest, "2.1.19", false, ""},
      {"one more part", digest, "2.1.19.1", true, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string body = "{\"version\":\"" + c.version + "\",\"url\":\"" + server_->url("setup") + "\"" +
                             c.members + "}";
    // Each case has its own file name, so a case cannot read an earlier case's manifest. The
    // surrounding newlines and spaces show that whitespace around the object is accepted.
    auto r = check_with("m" + std::to_string(n++) + ".json", "\n " + body + " \n");
    ASSERT_TRUE(r) << c.what << ": " << r.error();
    const Json expected = {{"available", c.available}, {"current", "2.1.19"}, {"latest", c.version},
                           {"url", server_->url("setup")}, {"sha256", kSha}, {"notes", c.notes},
                           {"configured", true}};
    EXPECT_EQ(r.value().dump(), expected.dump()) << c.what;
  }
  // The first case's request, m0.json, appears in the log with the client's fixed second field.
  EXPECT_NE(server_->requests_log().find("/m0.json\tVantorix-Launcher\n"), std::string::npos)
      << server_->requests_log();
}

TEST_F(LauncherUpdate, CheckFailures) {
  struct Case {
    const char* what;
    std::string path;  // served path; empty: write `content` as a manifest
    std::string content;
    std::string error_prefix;
  } cases[] = {
      {"sha256 missing", "", manifest(""), kDigestError},
      {"sha256 too short", "", manifest(",\"sha256\":\"abc\""), kDigestError},
      {"notes a number", "", manifest(",\"sha256\":\"" + kSha + "\",\"notes\":5"),
       "更新清单解析失败：data did not match any variant of untagged enum Notes at line 1 column"},
      {"notes a list with a number", "", manifest(",\"sha256\":\"" + kSha + "\",\"notes\":[\"a\",1]"),
       "更新清单解析失败：data did not match any variant of untagged enum Notes"},
      {"version missing", "", "{\"url\":\"" + server_->url("setup") + "\"}", "更新清单解析失败：missing field `version`"},
      {"duplicate key", "", manifest(",\"url\":\"x\""), "更新清单解析失败：duplicate field `url`"},
      {"text after the object", "", manifest("") + " []", "更新清单解析失败：trailing characters"},
      {"not an object", "", "[1]", "更新清单解析失败：invalid type: sequence, expected struct LauncherManifest"},
      {"installer over http", "", "{\"version\":\"3\",\"url\":\"http://localhost/setup\",\"sha256\":\"" + kSha + "\"}",
       "安装包地址必须使用 HTTPS"},
      {"installer with credentials", "",
       "{\"version\":\"3\",\"url\":\"https://u:p@localhost/setup\",\"sha256\":\"" + kSha + "\"}",
       "安装包地址不能包含用户名或密码"},
      {"installer on another host", "",
       "{\"version\":\"3\",\"url\":\"https://127.0.0.1/setup\",\"sha256\":\"" + kSha + "\"}",
       "安装包域名不在启动器更新白名单中：127.0.0.1"},
      {"204 answer", "status/204", "", "更新清单解析失败：EOF while parsing a value"},
      {"304 answer", "status/304", "", "更新清单解析失败：EOF while parsing a value"},
      {"404 answer", "status/404", "", "检查更新失败：HTTP status 404"},
      {"500 answer cut short", "cut/500", "", "检查更新失败：HTTP status 500"},
      {"200 answer cut short", "cut/200", "", "读取更新清单失败："},
      // Valid but padded past 1 MiB.
      {"manifest over 1 MiB", "", manifest(",\"sha256\":\"" + kSha + "\"") + std::string(1 << 20, ' '),
       "读取更新清单失败：response body over the limit of 1 MiB"},
  };
  int n = 0;
  for (const auto& c : cases) {
    Result<Json> r = Result<Json>::err("");
    if (c.path.empty()) {
      r = check_with("f" + std::to_string(n++) + ".json", c.content);
    } else {
      ScopedEnv source("VANTORIX_LAUNCHER_UPDATE_URL", server_->url(c.path).c_str());
      r = check_launcher_update(transport_);
    }
    // The streamed value is only evaluated when the assertion fails, that is, when r unexpectedly
    // holds a value, so value() is valid there.
    ASSERT_FALSE(r) << c.what << ": " << r.value().dump();
    // rfind with position 0 can only match at the start, so this is a starts-with test.
    EXPECT_EQ(r.error().rfind(c.error_prefix, 0), 0u) << c.what << ": " << r.error();
  }
}

TEST_F(LauncherUpdate, TheTestAuthorityIsOnlyTrustedWhenPassed) {
  server_->put("m.json", manifest(",\"sha256\":\"" + kSha + "\""));
  ScopedEnv source("VANTORIX_LAUNCHER_UPDATE_URL", server_->url("m.json").c_str());
  // Without the fixture's transport, the test CA is unknown to the client. Even a valid manifest
  // therefore fails at the request and comes back under the check-failure prefix.
  auto r = check_launcher_update();  // the command's own transport: the system's trust store
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("检查更新失败：", 0), 0u) << r.error();
}

TEST_F(LauncherUpdate, SourceRules) {
  {
    // A source that is only whitespace falls back to the built-in default URL.
    ScopedEnv source("VANTORIX_LAUNCHER_UPDATE_URL", " \t ");
    EXPECT_EQ(launcher_update_source(), VANTORIX_LAUNCHER_UPDATE_DEFAULT_URL);
  }
  {
    // Bytes that are not valid UTF-8 also fall back to the default.
    ScopedEnv source("VANTORIX_LAUNCHER_UPDATE_URL", "\xff\xfe");
    EXPECT_EQ(launcher_update_source(), VANTORIX_LAUNCHER_UPDATE_DEFAULT_URL);
  }
  // Replacing the first five characters turns https into http, giving a plain-HTTP source.
  ScopedEnv source("VANTORIX_LAUNCHER_UPDATE_URL", server_->url("m.json", "127.0.0.1").replace(0, 5, "http").c_str());
  auto check = check_launcher_update(transport_);
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error(), "启动器更新源必须使用 HTTPS");
  // An unusable source also blocks every download.
  auto apply = apply_launcher_update(server_->url("setup", "127.0.0.1"), kSha, nullptr, transport_);
  ASSERT_FALSE(apply);
  // The installer URL is HTTPS, yet the refusal names the source, so apply judges the source
  // before the installer URL.
  EXPECT_EQ(apply.error(), "启动器更新源必须使用 HTTPS");
}

TEST_F(LauncherUpdate, InstallerAllowList) {
  ScopedEnv source("VANTORIX_LAUNCHER_UPDATE_URL", "https://Updates.Example/launcher.json");
  struct Case {
    const char* allow;  // nullptr: unset
    const char* url;
    const char* result;  // the normalised URL, or the error
  } cases[] = {
      {nullptr, "https://UPDATES.example:8443/Setup File.exe", "https://updates.example:8443/Setup%20File.exe"},
      {nullptr, "https://mirror.example/setup", "安装包域名不在启动器更新白名单中：mirror.example"},
      {" a.example ,, MIRROR.Example  ,", "https://mirror.example/setup", "https://mirror.example/setup"},
      {" a.example ,, MIRROR.Example  ,", "https://Mirror.EXAMPLE:443/setup", "https://mirror.example/setup"},
      {"mirror.example:443,https://mirror.example", "https://mirror.example/setup",
       "安装包域名不在启动器更新白名单中：mirror.example"},
      {"[::1]", "https://[0:0::1]/setup", "https://[::1]/setup"},
      {nullptr, "setup.exe", "安装包地址无效：relative URL without a base"},
      {nullptr, "https://u@updates.example/", "安装包地址不能包含用户名或密码"},
  };
  for (const auto& c : cases) {
    ScopedEnv allow("VANTORIX_LAUNCHER_UPDATE_ALLOW_HOSTS", c.allow);
    auto r = validate_installer_url(c.url);
    EXPECT_EQ(r ? r.value().href() : r.error(), c.result) << c.url;
  }
}

TEST(LauncherUpdateRules, DigestsAndVersions) {
  // Surrounding whitespace is trimmed and hex digits are lower-cased.
  EXPECT_EQ(normalize_installer_sha256("  " + std::string(64, 'F') + "\n").value(), std::string(64, 'f'));
  for (std::string bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g", std::string()}) {
    auto r = normalize_installer_sha256(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), kDigestError);
  }

  struct Case {
    const char* a;
    const char* b;
    bool newer;
  } cases[] = {
      {"2.1.20", "2.1.19", true},   {"2.2", "2.1.19", true},        {"10.0.0", "9.9.9", true},
      {"2.1", "2.1.0", false},      {"2.1.19-rc1", "2.1.19", false}, {"2.1.19-1", "2.1.19", true},
      {"v3.0", "2.9", false},       {"", "2.1.19", false},          {"2.1.19", "2.1.19", false},
      {"2.1.+20", "2.1.19", true},  {"18446744073709551616", "1", false}, {"2.1.18", "2.1.19", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_newer_version(c.a, c.b), c.newer) << c.a << " vs " << c.b;
  // Empty pieces and x are dropped and +3 is read as 3, giving 1, 2, 3 and the 64-bit maximum,
  // which still fits.
  EXPECT_EQ(version_parts("1..2-x-+3.18446744073709551615"),
            (std::vector<std::uint64_t>{1, 2, 3, 18446744073709551615ull}));
}

TEST(LauncherUpdateRules, Notes) {
  struct Case {
    const char* json;
    const char* notes;  // nullptr: the Notes error
  } cases[] = {
      {"null", ""}, {"\"a\\nb\"", "a\nb"}, {"[]", ""}, {"[\"x\"]", "x"}, {"[\"x\",\"\",\"y\"]", "x\n\ny"},
      {"5", nullptr}, {"{}", nullptr}, {"[null]", nullptr}, {"true", nullptr},
  };
  for (const auto& c : cases) {
    auto r = deserialize_notes(c.json);
    if (c.notes) {
      ASSERT_TRUE(r) << c.json << ": " << r.error();
      EXPECT_EQ(r.value(), c.notes);
    } else {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error().rfind("data did not match any variant of untagged enum Notes", 0), 0u) << r.error();
    }
  }
}

class LauncherApply : public LauncherUpdate {
 protected:
  void SetUp() override {
    LauncherUpdate::SetUp();
    record_ = dir_->path() / "installer-ran";
    // By default the installer writes 'started' and its argument count to record_, so a test can
    // see that it ran and how it was called.
    serve_installer("#!/bin/sh\necho \"started $#\" > '" + record_.string() + "'\n");
  }
  // Serves `script` as the installer "setup".
  void serve_installer(const std::string& script) {
    installer_ = script;
    server_->put("setup", installer_);
    Sha256 digest;
    digest.update(installer_);
    // sha_ is the hex digest of exactly the served bytes, so passing it makes verification
    // succeed.
    sha_ = digest.hex_digest();
  }
  bool installer_ran_within(std::chrono::seconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      // The installer runs apart from the launcher, so the test polls. It waits for content, not
      // only for the file, because the shell creates the redirect target before echo writes to it.
      if (fs::exists(record_) && !read_text_file(record_).empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  fs::path record_;
  std::string installer_;
  std::string sha_;
};

TEST_F(LauncherApply, VerifiedInstallerIsStartedThenTheLauncherLeaves) {
  ScopedEnv tmpdir("TMPDIR", tmp_.c_str());
  ScopedEnv source("VANTORIX_LAUNCHER_UPDATE_URL", server_->url("launcher.json").c_str());
  LeaveRecorder app;

  std::string upper = sha_;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // An upper-case digest padded with spaces is still accepted, so apply also normalises the digest
  // before comparing.
  auto r = apply_launcher_update(server_->url("setup"), " " + upper + " ", app.hook(), transport_);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r.value().is_null());
  // The leave hook runs exactly once, after the installer is started.
  EXPECT_EQ(app.leaves, 1);
  ASSERT_TRUE(installer_ran_within(std::chrono::seconds(10)));
  // 'started 0' shows that the installer is run with no arguments.
  EXPECT_EQ(read_text_file(record_), "started 0\n");

  const fs::path installed = tmp_ / "Vantorix-Setup-update";
  // Only the finished installer is left in the temporary folder, with no partial download beside
  // it.
  EXPECT_EQ(tmp_files(), std::vector<fs::path>{"Vantorix-Setup-update"});
  EXPECT_EQ(read_text_file(installed), installer_);
  struct stat st{};
  ASSERT_EQ(::stat(installed.c_str(), &st), 0);
  // The installer is owner-only and executable.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Leaving for the update is the launcher's shutdown: the bridge's services are asked to stop
// before the bridge ends with the launcher, and the installer runs on after the launcher has
// ended. The launcher is a child process forked here, so that it can end.
TEST_F(LauncherApply, TheBridgeServicesAreAskedToStopAndTheInstallerOutlivesTheLauncher) {
  ScopedEnv tmpdir("TMPDIR", tmp_.c_str());
  ScopedEnv source("VANTORIX_LAUNCHER_UPDATE_URL", server_->url("launcher.json").c_str());
  // The installer waits until the process that started it is gone, then says so. It lets go
  // of the descriptors it inherited, whose ends the test reads to their end.
  serve_installer("#!/bin/bash\nexec </dev/null >/dev/null 2>&1\nfor fd in $(ls /proc/$$/fd); do ((fd > 2)) && eval \"exec $fd>&-\"; done\n"
                  "launcher=$PPID\nfor i in $(seq 400); do kill -0 $launcher 2>/dev/null || break; sleep 0.05; done\n"
                  "kill -0 $launcher 2>/dev/null || echo outlived > '" +
                  record_.string() + "'\n");
  // Forked, not started afresh: the child is the launcher of this very server and record.
  GTEST_FLAG_SET(death_test_style, "fast");
  // The child exits 0 only if all of these hold: the bridge started, the update applied, the
  // desktop-agent stop was relayed, every process in the bridge's tree is gone, and the app's exit
  // code is 0. The stderr pattern requires the process stop to come before the desktop-agent stop.
  EXPECT_EXIT(
      {
        testing::BridgePackage pkg("grandchild");
        const auto started = ensure_bridge_started();
        const fs::path pid_file = pkg.root() / "tree.pids";
        testing::eventually([&] { return fs::exists(pid_file) && fs::file_size(pid_file) > 0; });
        std::vector<int> tree;
        std::ifstream in(pid_file);
        for (int p; in >> p;) tree.push_back(p);

        auto app = std::make_shared<testing::RecordingApp>();
        auto r = apply_launcher_update(server_->url("setup"), sha_, [app] { leave_for_update(app); }, transport_);
        // Both stop requests are relayed from the bridge's error output before this ends.
        const bool stopped = testing::eventually(
            [] { return last_bridge_message() == "[dev-bridge] stop requested: /api/desktop-agent/stop"; });
        bool tree_gone = !tree.empty();
        for (int p : tree) tree_gone = tree_gone && !platform::process_alive(p);
        const bool ok = started && r && stopped && tree_gone && app->exit_code() == 0;
        std::fprintf(stderr, "started %d, applied %d, stopped %d, tree gone %d\n", bool(started), bool(r), stopped,
                     tree_gone);
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0),
      "stop requested: /api/process/stop.*stop requested: /api/desktop-agent/stop");
  // 30 seconds covers the installer's own wait of up to 400 × 0.05 = 20 seconds for the launcher
  // to end.
  ASSERT_TRUE(installer_ran_within(std::chrono::seconds(30)));
  // 'outlived' is written only if the launcher was already gone when the installer checked.
  EXPECT_EQ(read_text_file(record_), "outlived\n");
}

TEST_F(LauncherApply, NothingIsWrittenOrStartedUnlessVerified) {
  ScopedEnv tmpdir("TMPDIR", tmp_.c_str());
  ScopedEnv source("VANTORIX_LAUNCHER_UPDATE_URL", server_->url("launcher.json").c_str());
  const std::string empty_digest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  struct Case {
    const char* what;
    std::string url;
    std::string sha256;
    std::string error;
  } cases[] = {
      {"digest differs", server_->url("setup"), kSha,
       "安装包校验失败：期望 aaaaaaaaaaaaaaaa… 实际 " + sha_.substr(0, 16) + "…"},
      {"204 answer", server_->url("status/204"), sha_,
       "安装包校验失败：期望 " + sha_.substr(0, 16) + "… 实际 " + empty_digest.substr(0, 16) + "…"},
      {"404 answer", server_->url("status/404"), sha_, "下载安装包失败：HTTP status 404"},
      {"bad digest text", server_->url("setup"), "xyz", kDigestError},
      {"host not allowed", server_->url("setup", "127.0.0.1"), sha_, "安装包域名不在启动器更新白名单中：127.0.0.1"},
  };
  LeaveRecorder app;
  for (const auto& c : cases) {
    auto r = apply_launcher_update(c.url, c.sha256, app.hook(), transport_);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << c.what << ": " << r.error();
    // In no failing case does any file, whole or partial, stay behind.
    EXPECT_TRUE(tmp_files().empty()) << c.what;
  }
  // The hook never ran and no installer started.
  EXPECT_EQ(app.leaves, 0);
  EXPECT_FALSE(fs::exists(record_));
}

TEST_F(LauncherApply, StalledDownloadIsAbortedAndRemoved) {
  ScopedEnv tmpdir("TMPDIR", tmp_.c_str());
  ScopedEnv source("VANTORIX_LAUNCHER_UPDATE_URL", server_->url("launcher.json").c_str());
  // With a one-second stall period, a download that stops sending must be given up soon.
  transport_.stall_period = std::chrono::seconds(1);
  const auto start = std::chrono::steady_clock::now();
  auto r = apply_launcher_update(server_->url("stall/setup"), sha_, nullptr, transport_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("下载安装包失败：", 0), 0u) << r.error();
  // The 20-second bound leaves room for connection and TLS, yet would fail if the stall went
  // unnoticed.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  // The partial file of the aborted download is removed.
  EXPECT_TRUE(tmp_files().empty());
}

// Redirects are followed, but only to HTTPS: a manifest or an installer that a redirect
// sends to plain HTTP is refused without a request going there.
TEST_F(LauncherApply, RedirectsAreFollowedOnlyToHttps) {
  ScopedEnv tmpdir("TMPDIR", tmp_.c_str());
  ScopedEnv allow("VANTORIX_LAUNCHER_UPDATE_ALLOW_HOSTS", "127.0.0.1");  // where the redirects lead
  server_->put("r.json", manifest(",\"sha256\":\"" + sha_ + "\""));
  {
    ScopedEnv source("VANTORIX_LAUNCHER_UPDATE_URL", server_->url("redirect/https/r.json").c_str());
    auto r = check_launcher_update(transport_);
    ASSERT_TRUE(r) << r.error();
    // The digest arrives through the HTTPS redirect unchanged.
    EXPECT_EQ(r.value()["sha256"], sha_);
  }
  {
    ScopedEnv source("VANTORIX_LAUNCHER_UPDATE_URL", server_->url("redirect/http/r.json").c_str());
    auto r = check_launcher_update(transport_);
    ASSERT_FALSE(r) << r.value().dump();
    EXPECT_EQ(r.error().rfind("检查更新失败：", 0), 0u) << r.error();
  }
  ScopedEnv source("VANTORIX_LAUNCHER_UPDATE_URL", server_->url("launcher.json").c_str());
  LeaveRecorder app;
  auto r = apply_launcher_update(server_->url("redirect/http/setup"), sha_, app.hook(), transport_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("下载安装包失败：", 0), 0u) << r.error();
  EXPECT_TRUE(tmp_files().empty());
  EXPECT_EQ(app.leaves, 0);
  EXPECT_FALSE(fs::exists(record_));
  // The test's own comment says no request reaches the HTTP target, so no log line carries the
  // 'plain ' text.
  EXPECT_EQ(server_->requests_log().find("plain "), std::string::npos) << server_->requests_log();
}

// Every hop of a redirect is held to the allow-list: the server on "localhost" sends
// both the manifest and the installer on to "127.0.0.1", which is not on it.
TEST_F(LauncherApply, RedirectsToHostsOffTheAllowListAreNotFollowed) {
  ScopedEnv tmpdir("TMPDIR", tmp_.c_str());
  server_->put("r.json", manifest(",\"sha256\":\"" + sha_ + "\""));
  const std::string refused = "安装包域名不在启动器更新白名单中：127.0.0.1";
  {
    ScopedEnv source("VANTORIX_LAUNCHER_UPDATE_URL", server_->url("redirect/https/r.json").c_str());
    auto r = check_launcher_update(transport_);
    ASSERT_FALSE(r) << r.value().dump();
    // The error is the check prefix followed by the allow-list message, so the redirect target was
    // held to the allow-list.
    EXPECT_EQ(r.error(), "检查更新失败：" + refused);
  }
  ScopedEnv source("VANTORIX_LAUNCHER_UPDATE_URL", server_->url("launcher.json").c_str());
  LeaveRecorder app;
  auto r = apply_launcher_update(server_->url("redirect/https/setup"), sha_, app.hook(), transport_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "下载安装包失败：" + refused);
  EXPECT_TRUE(tmp_files().empty());
  EXPECT_EQ(app.leaves, 0);
  EXPECT_FALSE(fs::exists(record_));
  // Neither redirect target was asked for.
  const std::string log = server_->requests_log();
  // The leading newline anchors the search at a line start, so the redirect paths that end in the
  // same names do not match. A target request cannot be the first line, because its redirect
  // request comes first.
  EXPECT_EQ(log.find("\n/r.json\t"), std::string::npos) << log;
  EXPECT_EQ(log.find("\n/setup\t"), std::string::npos) << log;
}

// The installer file is made once the download is under way, so a download that fails
// is reported as such even where the file could not be made.
TEST_F(LauncherApply, ADownloadFailureComesBeforeAnyWriteFailure) {
  // A folder where no file can be made, not even by root.
  ScopedEnv tmpdir("TMPDIR", "/proc");
  ScopedEnv source("VANTORIX_LAUNCHER_UPDATE_URL", server_->url("launcher.json").c_str());
  // Only the download that succeeds reaches the write and fails there. The 404 and the refused
  // connection report the download error, as the test's comment says.
  const std::pair<std::string, std::string> cases[] = {
      {server_->url("status/404"), "下载安装包失败：HTTP status 404"},
      {"https://localhost:1/setup", "下载安装包失败："},
      {server_->url("setup"), "写入安装包失败："},
  };
  for (const auto& [url, error] : cases) {
    auto r = apply_launcher_update(url, sha_, nullptr, transport_);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().rfind(error, 0), 0u) << url << ": " << r.error();
  }
}

// What another user made first in a shared temporary folder (the installer's name, a partial
// download's, or the folder that would be this user's) stops no update, and the update
// neither writes into it nor removes it. Where this user's folder there is taken and the
// cache folder cannot be used either (another user's, as for root with another user's home,
// or none, as for a user without a home), the download goes to a new folder of its own,
// which a failed update removes again.
TEST_F(LauncherApply, WhatAnotherUserMadeInASharedTemporaryFolderStopsNoUpdate) {
  // The private folder's name is the effective user id after a fixed prefix, as the last two case
  // columns refer to it.
  const std::string own = "vantorix-" + std::to_string(::geteuid());
  enum class Cache { own, another_users, none };
  struct Case {
    std::string planted;  // a file of the other user's, in the shared folder
    bool own_name_taken;  // whether its folder took the name of this user's folder
    Cache cache;
  };
  const Case cases[] = {
      {"Vantorix-Setup-update/theirs", false, Cache::own},            // a folder where the installer goes
      {"Vantorix-Setup-update.part-999999999-1", false, Cache::own},  // as if of a download that ended
      {own + "/Vantorix-Setup-update", true, Cache::own},
      {own + "/Vantorix-Setup-update", true, Cache::another_users},
      {own + "/Vantorix-Setup-update", true, Cache::none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.planted + (c.cache == Cache::own ? "" : c.cache == Cache::none ? ", no cache" : ", their cache"));
    const testing::SharedTempFolder shared;
    const testing::TempFolder cache_home("vantorix-cache");
    const fs::path planted = shared.path() / c.planted;
    const auto run = shared.as_another_user([&]() -> std::string {
      ::umask(022);
      std::error_code ec;
      fs::create_directories(planted.parent_path(), ec);
      std::ofstream(planted) << "theirs";
      return fs::exists(planted, ec) ? "" : "cannot make " + planted.string();
    });
    // GTEST_SKIP returns from the whole test, so the remaining cases are skipped too.
    if (!run.skipped.empty()) GTEST_SKIP() << run.skipped;
    ASSERT_EQ(run.failure, "");
    // The record is removed so that each case waits for its own installer run.
    fs::remove(record_);
    // The folder the other user ran from is theirs, as another user's home is.
    const fs::path their_home = shared.path() / "another-user";
    const auto new_folders = [&] {
      std::vector<fs::path> out;
      for (const auto& e : fs::directory_iterator(shared.path()))
        if (e.path().filename().string().rfind(own + "-", 0) == 0) out.push_back(e.path());
      return out;
    };

    ScopedEnv tmpdir("TMPDIR", shared.path().c_str());
    ScopedEnv cache("XDG_CACHE_HOME", c.cache == Cache::own             ? cache_home.path().c_str()
                                      : c.cache == Cache::another_users ? their_home.c_str()
                                                                        : nullptr);
    // With HOME also unset, there is no cache folder under home either.
    ScopedEnv home("HOME", c.cache == Cache::none ? nullptr : std::getenv("HOME"));
    auto checked = check_with("m.json", manifest(",\"sha256\":\"" + sha_ + "\""));
    ASSERT_TRUE(checked) << checked.error();
    ScopedEnv source("VANTORIX_LAUNCHER_UPDATE_URL", server_->url("launcher.json").c_str());
    LeaveRecorder app;
    auto refused = apply_launcher_update(server_->url("setup"), kSha, app.hook(), transport_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().rfind("安装包校验失败", 0), 0u) << refused.error();
    // Verification fails, and any folder made for the download is gone again.
    EXPECT_EQ(new_folders(), std::vector<fs::path>{}) << "a failed update leaves no folder of its own";

    auto r = apply_launcher_update(server_->url("setup"), sha_, app.hook(), transport_);
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(installer_ran_within(std::chrono::seconds(10)));
    // The installer goes into this user's folder in the shared one when the name is free.
    // Otherwise it goes into the cache's subfolder, or, without a usable cache, into one new
    // folder.
    fs::path private_folder = c.own_name_taken ? cache_home.path() / "vantorix" : shared.path() / own;
    if (c.cache != Cache::own) {
      const auto made = new_folders();
      ASSERT_EQ(made.size(), 1u);
      private_folder = made.front();
      struct stat st {};
      ASSERT_EQ(::lstat(private_folder.c_str(), &st), 0);
      // lstat does not follow links, so the new folder must be a real directory owned by this user
      // with mode 0700.
      EXPECT_TRUE(S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 0777) == 0700);
    }
    EXPECT_EQ(read_text_file(private_folder / "Vantorix-Setup-update"), installer_);
    // The other user's file is neither changed nor removed.
    EXPECT_EQ(read_text_file(planted), "theirs");
  }
}

// Partial installers of launchers that ended mid-download are removed by the next check;
// those of running launchers, the finished installer and other files stay.
TEST_F(LauncherUpdate, TheCheckRemovesPartialInstallersOfEndedProcesses) {
  ScopedEnv tmpdir("TMPDIR", tmp_.c_str());
  // The test's parent process is alive, so a part named with its id belongs to a running process.
  const std::string running = std::to_string(::getppid());
  // Both the two-number and the one-number part names are removed when their process id is not
  // running.
  const std::vector<std::string> swept = {"Vantorix-Setup-update.part-999999999-77",
                                          "Vantorix-Setup-update.part-4294967295"};
  std::vector<std::string> kept = {"Vantorix-Setup-update.part-" + running + "-5", "Vantorix-Setup-update",
                                   "Vantorix-Setup-update.part-x1", "other.part-999999999-1"};
  for (const auto& name : swept) write_text_file(tmp_ / name, "partial");
  for (const auto& name : kept) write_text_file(tmp_ / name, "keep");
  // Held by a live launcher whose process id means nothing here (another PID namespace).
  const std::string held_name = "Vantorix-Setup-update.part-999999998-3";
  kept.push_back(held_name);
  write_text_file(tmp_ / held_name, "downloading");
  std::FILE* held = std::fopen((tmp_ / held_name).c_str(), "r+");
  // The lock keeps this part, even though no live process has its id here.
  ASSERT_TRUE(held && platform::lock_open_file(held));
  // The check is what sweeps the partial installers.
  auto r = check_with("m.json", manifest(",\"sha256\":\"" + kSha + "\""));
  ASSERT_TRUE(r) << r.error();
  auto left = tmp_files();
  std::sort(left.begin(), left.end());
  std::vector<fs::path> expected(kept.begin(), kept.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
  // Closing the file releases the lock only after the comparison.
  std::fclose(held);
}

}  // namespace
}  // namespace vantorix
