// The start-up bootstrap and the on-demand install command, end to end against a loopback
// mirror: what they log, emit, record and start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "bootstrap/bootstrap.h"
#include "bootstrap/install_command.h"
#include "bootstrap/manifest.h"
#include "platform/files.h"
#include "support/dist_helpers.h"

namespace vantorix::dist {
namespace {

namespace fs = std::filesystem;
using testing::TarEntry;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Kind = TarEntry::Kind;

// Every recorded error starts with this fixed prefix; the tests compare recorded_ with it followed
// by the logged error text.
const std::string kRecordPrefix = "\u8fd0\u884c\u65f6\u7ec4\u4ef6\u4e0b\u8f7d\u5931\u8d25\uff1a";

struct PublishedLayer {
  std::string json;  // the layer's manifest entry
};

// Fixture giving each test a temporary install root and manifest file, with every hook replaced by
// a lambda that counts its calls or captures its output. The sources default to the local manifest
// path.
class DistRun : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path() / "root";
    fs::create_directories(root_);
    manifest_path_ = tmp_.path() / "manifest.json";
    app_ = std::make_shared<testing::DistEventRecorder>();
    // root_calls_ and source_calls_ let a test prove that a blank id fails before either hook
    // runs.
    hooks_.install_root = [this]() -> Result<fs::path> {
      ++root_calls_;
      return Result<fs::path>::ok(root_);
    };
    hooks_.sources = [this] {
      ++source_calls_;
      return sources_;
    };
    // Lines are appended and read under log_mutex_, so a copy taken by log() is consistent even
    // when a line arrives from another thread.
    hooks_.options.log = [this](const std::string& line) {
      std::lock_guard<std::mutex> guard(log_mutex_);
      log_.push_back(line);
    };
    // Counts every start attempt and returns bridge_result_, which a test can turn into an error.
    hooks_.start_bridge = [this] {
      ++bridge_starts_;
      return bridge_result_;
    };
    hooks_.record_error = [this](std::string m) { recorded_.push_back(std::move(m)); };
    sources_ = {manifest_path_.string()};
  }

  // A layer entry whose archive the shared mirror serves (with good or wrong bytes).
  std::string layer(const std::string& id, const std::string& title, bool required, const std::string& extra = "") {
    // A unique file name keeps the archives of different tests apart in the one shared mirror.
    const std::string file = testing::unique_name(id) + ".tar.gz";
    const fs::path archive = testing::shared_mirror_root() / file;
    // The archive holds id/content.txt with the text "layer <id>". Its sha256 is taken from the
    // written file, so the entry matches unless the mirror mode serves other bytes.
    testing::write_tar_gz(archive, {{Kind::File, id + "/content.txt", "layer " + id}});
    // extra is spliced in before the closing brace and must start with a comma, for example
    // R"(,"size":100)".
    return R"({"id":")" + id + R"(","title":")" + title + R"(","file":")" + file + R"(","sha256":")" +
           testing::sha256_hex_of_file(archive) + R"(","installPath":"VantorixFiles/)" + id + R"(","required":)" +
           (required ? "true" : "false") + extra + "}";
  }
  void write_manifest(const std::vector<std::string>& layers, const std::string& mode = "ok") {
    std::string list;
    // Comma-joins the entries, so three layers give "A,B,C".
    for (const auto& l : layers) list += (list.empty() ? "" : ",") + l;
    // mode picks the mirror's behaviour for every archive; the tests use "ok", "404", "wrong" and
    // "slow".
    testing::write_text_file(manifest_path_, R"({"mirrors":[")" + testing::shared_mirror().base(mode) +
                                                 R"("],"layers":[)" + list + "]}");
  }
  std::vector<std::string> log() {
    std::lock_guard<std::mutex> guard(log_mutex_);
    return log_;
  }
  std::string payload_of(const std::string& name) const {
    // The payload of the first event with that name; when none exists, a readable placeholder
    // names the missing event in the failure output.
    for (const auto& [event, payload] : app_->events())
      if (event == name) return payload;
    return "(no " + name + ")";
  }

  testing::DistTempDir tmp_;
  fs::path root_, manifest_path_;
  std::shared_ptr<testing::DistEventRecorder> app_;
  BootstrapHooks hooks_;
  std::vector<std::string> sources_;
  std::mutex log_mutex_;
  std::vector<std::string> log_;
  std::vector<std::string> recorded_;
  int bridge_starts_ = 0, root_calls_ = 0, source_calls_ = 0;
  // The bridge starts successfully unless a test overrides this result.
  Result<std::string> bridge_result_ = Result<std::string>::ok("Bridge started on port 1");
};

TEST_F(DistRun, NothingToInstallEmitsNothingAndStartsTheBridge) {
  write_manifest({layer("node", "Node", true)});
  // Any file inside VantorixFiles/node makes the layer count as installed, so nothing is
  // downloaded or emitted.
  testing::write_text_file(root_ / "VantorixFiles/node/anything", "x");
  run_bootstrap(app_, hooks_);
  EXPECT_TRUE(app_->events().empty());
  EXPECT_THAT(log(), ElementsAre("[bootstrap] manifest loaded from " + manifest_path_.string()));
  EXPECT_TRUE(recorded_.empty());
  EXPECT_EQ(bridge_starts_, 1);
}

TEST_F(DistRun, PreinstalledRuntimeCarriesOnWithoutManifest) {
  // Nothing listens on port 1, so the manifest fails to load.
  sources_ = {"http://127.0.0.1:1/manifest.json"};
  // With these three folders present, the run logs the failure and carries on without recording an
  // error.
  for (const char* dir : {"node", "node_modules", "_up_/python-runtime"})
    testing::write_text_file(root_ / "VantorixFiles" / dir / "x", "x");
  run_bootstrap(app_, hooks_);
  ASSERT_EQ(log().size(), 1u);
  EXPECT_THAT(log()[0], StartsWith("[bootstrap] manifest unavailable (manifest unavailable; sources failed ["));
  EXPECT_THAT(log()[0], ::testing::EndsWith("); continuing with preinstalled layers"));
  EXPECT_TRUE(app_->events().empty());
  EXPECT_TRUE(recorded_.empty());
  EXPECT_EQ(bridge_starts_, 1);
}

TEST_F(DistRun, UnavailableManifestWithoutRuntimeIsRecorded) {
  // Without the preinstalled folders, the same failure is logged, recorded with the prefix, and
  // the bridge is still started.
  sources_ = {"http://127.0.0.1:1/manifest.json"};
  run_bootstrap(app_, hooks_);
  ASSERT_EQ(log().size(), 1u);
  EXPECT_THAT(log()[0], StartsWith("[Bootstrap error] manifest unavailable; sources failed [http://127.0.0.1:1/"));
  // Strips the log tag, leaving the error text that the record must carry after its prefix.
  const std::string error = log()[0].substr(std::string("[Bootstrap error] ").size());
  EXPECT_THAT(recorded_, ElementsAre(kRecordPrefix + error));
  EXPECT_TRUE(app_->events().empty());
  EXPECT_EQ(bridge_starts_, 1);
}

TEST_F(DistRun, InstallsMissingRequiredLayersInOrder) {
  // Layer a has size 100, opt is optional and skipped, and b has no title; the start event lists
  // the two required layers, with size defaulting to 0 and the id shown as b's title.
  write_manifest({layer("a", "A", true, R"(,"size":100)"), layer("opt", "Optional", false), layer("b", "", true)});
  run_bootstrap(app_, hooks_);
  EXPECT_EQ(payload_of("dist://start"),
            R"({"count":2,"layers":[{"id":"a","size":100,"title":"A"},{"id":"b","size":0,"title":"b"}]})");
  EXPECT_EQ(app_->names().back(), "dist://done");
  EXPECT_EQ(payload_of("dist://done"), R"({"count":2})");
  EXPECT_EQ(testing::read_text_file(root_ / "VantorixFiles/a/content.txt"), "layer a");
  EXPECT_EQ(testing::read_text_file(root_ / "VantorixFiles/b/content.txt"), "layer b");
  EXPECT_FALSE(fs::exists(root_ / "VantorixFiles/opt"));
  EXPECT_THAT(log(), ElementsAre(StartsWith("[bootstrap] manifest loaded from "), "[bootstrap] installing layer a\u2026",
                                 "[bootstrap] layer a installed", "[bootstrap] installing layer b\u2026",
                                 "[bootstrap] layer b installed"));
  // The second layer has no title: its id is shown.
  bool saw_b = false;
  for (const auto& [event, payload] : app_->events()) {
    if (event == "dist://progress" && payload.find(R"("id":"b")") != std::string::npos) {
      saw_b = true;
      EXPECT_THAT(payload, HasSubstr(R"("title":"b")"));
      EXPECT_THAT(payload, HasSubstr(R"("index":2,"count":2)"));
    }
  }
  EXPECT_TRUE(saw_b);
  EXPECT_TRUE(recorded_.empty());
  EXPECT_EQ(bridge_starts_, 1);
}

TEST_F(DistRun, AFailingLayerStopsTheRun) {
  // The 404 mirror fails layer a, and b is never attempted: apart from the start list, no event
  // mentions b.
  write_manifest({layer("a", "A", true), layer("b", "B", true)}, "404");
  run_bootstrap(app_, hooks_);
  const auto names = app_->names();
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "dist://start");
  EXPECT_EQ(names.back(), "dist://error");
  EXPECT_EQ(std::count(names.begin(), names.end(), "dist://done"), 0);
  for (const auto& [event, payload] : app_->events())
    if (event != "dist://start") EXPECT_EQ(payload.find(R"("id":"b")"), std::string::npos) << event << payload;
  EXPECT_THAT(payload_of("dist://error"), StartsWith(R"({"message":"layer a: no trusted source. status )"));
  const auto lines = log();
  // The three lines are the manifest load, the install of a, and the error.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "[bootstrap] installing layer a\u2026");
  EXPECT_THAT(lines[2], StartsWith("[Bootstrap error] layer a: no trusted source. status "));
  EXPECT_THAT(recorded_, ElementsAre(kRecordPrefix + lines[2].substr(std::string("[Bootstrap error] ").size())));
  EXPECT_EQ(bridge_starts_, 1);
}

// A layer whose archive another launcher holds for longer than the wait: the page hears of
// the wait and then of its failure, which the start-up diagnosis shows.
TEST_F(DistRun, ALayerAnotherLauncherKeepsInstallingFailsTheRunAfterTheWait) {
  const std::string entry = layer("a", "A", true);
  write_manifest({entry});
  // The lock is taken on the archive's own path in the layer download folder, without waiting, as
  // another launcher would hold it.
  const fs::path archive = layer_download_dir(root_) / nlohmann::json::parse(entry)["file"].get<std::string>();
  fs::create_directories(archive.parent_path());
  auto held = platform::LockedFile::take(archive, platform::LockedFile::Open::create, platform::LockedFile::Wait::no);
  ASSERT_TRUE(held) << held.error();
  // The wait is cut to one second so the failure arrives quickly.
  hooks_.options.other_install_wait = std::chrono::seconds(1);
  run_bootstrap(app_, hooks_);
  // The lock is released and its file removed only after the run has given up.
  held.value().remove();

  const std::string failure =
      "组件 a 正由另一个 Vantorix 启动器安装，等待 1 秒仍未完成；请关闭其他 Vantorix 启动器后重新打开";
  // Exactly three events: the start, one progress event in the wait phase, then the error.
  EXPECT_THAT(app_->names(), ElementsAre("dist://start", "dist://progress", "dist://error"));
  EXPECT_THAT(payload_of("dist://progress"), HasSubstr(R"("phase":"wait")"));
  EXPECT_EQ(payload_of("dist://error"), shell::Json({{"message", failure}}).dump());
  EXPECT_THAT(recorded_, ElementsAre(kRecordPrefix + failure));
  EXPECT_EQ(bridge_starts_, 1);
}

TEST_F(DistRun, UnresolvedInstallRootAndBridgeFailureAreOnlyLogged) {
  // Neither failure is recorded or emitted, only logged; the bridge start is still attempted once.
  hooks_.install_root = [] { return Result<fs::path>::err("exe parent not found"); };
  bridge_result_ = Result<std::string>::err("bridge script missing");
  run_bootstrap(app_, hooks_);
  EXPECT_THAT(log(), ElementsAre("[Bootstrap] install root unresolved: exe parent not found",
                                 "[Bridge startup error] bridge script missing"));
  EXPECT_TRUE(recorded_.empty());
  EXPECT_TRUE(app_->events().empty());
  EXPECT_EQ(bridge_starts_, 1);
}

TEST_F(DistRun, CommandRefusesBlankUnknownAndReportsRootErrors) {
  write_manifest({layer("node", "Node", true)});
  // The blanks include U+3000; once trimmed the id is empty, and the command fails before calling
  // any hook.
  auto blank = install_distribution_layer_with(" \t\u3000", app_, hooks_);
  EXPECT_EQ(blank.error(), "distribution layer id is empty");
  EXPECT_EQ(root_calls_ + source_calls_, 0);

  // The surrounding spaces are trimmed, and the error names the trimmed id.
  auto unknown = install_distribution_layer_with("  nothing ", app_, hooks_);
  EXPECT_EQ(unknown.error(), "distribution layer not found: nothing");
  EXPECT_TRUE(app_->events().empty());

  RunHooks broken = hooks_;
  // An error resolving the root is returned unchanged.
  broken.install_root = [] { return Result<fs::path>::err("current_exe failed: gone"); };
  EXPECT_EQ(install_distribution_layer_with("node", app_, broken).error(), "current_exe failed: gone");

  // No source and no cache copy (a root of its own, where nothing was cached).
  RunHooks offline = hooks_;
  // With no sources and a root that holds no cached manifest, loading fails; the command emits
  // nothing, records nothing and never starts the bridge.
  offline.sources = [] { return std::vector<std::string>{}; };
  offline.install_root = [this] { return Result<fs::path>::ok(tmp_.path() / "other-root"); };
  EXPECT_THAT(install_distribution_layer_with("node", app_, offline).error(),
              StartsWith("manifest unavailable; sources failed []; cache "));
  EXPECT_TRUE(app_->events().empty());
  EXPECT_EQ(bridge_starts_, 0);
  EXPECT_TRUE(recorded_.empty());
}

TEST_F(DistRun, CommandInstallsOneLayerOnRequest) {
  write_manifest({layer("node", "Node", true), layer("dravex-desktop", "Desktop agent", false)});
  // The id is trimmed before lookup; this optional layer is installed on request and the result
  // value is null.
  auto r = install_distribution_layer_with("  dravex-desktop ", app_, hooks_);
  ASSERT_TRUE(r.is_ok()) << r.error();
  EXPECT_TRUE(r.value().is_null());
  EXPECT_EQ(payload_of("dist://start"), R"({"count":1,"layers":[{"id":"dravex-desktop","size":0,"title":"Desktop agent"}]})");
  // The source event gives the layer as 1 of 1 and the mirror as 1 of 1.
  EXPECT_THAT(payload_of("dist://source"), HasSubstr(R"("id":"dravex-desktop","index":1,"mirror":1,"mirrors":1)"));
  EXPECT_EQ(app_->names().back(), "dist://done");
  EXPECT_EQ(payload_of("dist://done"), R"({"count":1})");
  EXPECT_THAT(log(), ElementsAre(StartsWith("[bootstrap] manifest loaded from "),
                                 "[bootstrap] installing optional layer dravex-desktop",
                                 "[bootstrap] optional layer dravex-desktop installed"));

  // Asked again: already installed, null at once, nothing emitted.
  const auto before = app_->events().size();
  // An installed layer returns null at once without emitting anything.
  auto again = install_distribution_layer_with("dravex-desktop", app_, hooks_);
  ASSERT_TRUE(again.is_ok());
  EXPECT_EQ(app_->events().size(), before);

  // A required layer installs on request too, as layer 1 of 1.
  auto required = install_distribution_layer_with("node", app_, hooks_);
  ASSERT_TRUE(required.is_ok()) << required.error();
  EXPECT_TRUE(fs::exists(root_ / "VantorixFiles/node/content.txt"));
  EXPECT_EQ(bridge_starts_, 0);
}

TEST_F(DistRun, CommandFailureEmitsTheError) {
  // The "wrong" mirror serves bytes whose sha256 differs; the error is returned and emitted with
  // the same message, but not recorded.
  write_manifest({layer("dravex-desktop", "Desktop agent", false)}, "wrong");
  auto r = install_distribution_layer_with("dravex-desktop", app_, hooks_);
  ASSERT_FALSE(r.is_ok());
  EXPECT_THAT(r.error(), StartsWith("layer dravex-desktop: no trusted source. sha mismatch from "));
  EXPECT_EQ(app_->names().back(), "dist://error");
  EXPECT_EQ(payload_of("dist://error"), shell::Json({{"message", r.error()}}).dump());
  EXPECT_TRUE(recorded_.empty());
}

TEST_F(DistRun, ConcurrentCommandsForOneLayerInstallItOnce) {
  // The slow mirror keeps both calls overlapping; a single source event shows that only one of
  // them downloaded the layer, and both succeed.
  write_manifest({layer("dravex-desktop", "Desktop agent", false)}, "slow");
  auto run = [&] { return install_distribution_layer_with("dravex-desktop", app_, hooks_); };
  auto [a, b] = testing::twice_at_once(run);
  EXPECT_TRUE(a.is_ok()) << a.error();
  EXPECT_TRUE(b.is_ok()) << b.error();
  const auto names = app_->names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "dist://source"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "dist://error"), 0);
}

}  // namespace
}  // namespace vantorix::dist
