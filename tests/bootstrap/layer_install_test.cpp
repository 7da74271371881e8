// Installing one layer from a loopback mirror: mirrors in order, verification, swap, marker,
// clean-up, and the small rules around it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bootstrap/layer_install.h"
#include "support/dist_helpers.h"
#include "support/normal_user.h"

namespace vantorix::dist {
namespace {

namespace fs = std::filesystem;
using testing::TarEntry;
using Kind = TarEntry::Kind;
using json = nlohmann::ordered_json;

using testing::run_as_normal_user;

class LayerInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path() / "root";
    fs::create_directories(root_);
    app_ = std::make_shared<testing::DistEventRecorder>();
  }

  // Puts an archive into the shared mirror's folder and returns a layer describing it.
  Layer publish(const std::vector<TarEntry>& entries, const std::string& install_path = "VantorixFiles/node") {
    Layer layer;
    layer.id = "node";
    layer.title = "Node runtime";
    layer.file = testing::unique_name("node") + ".tar.gz";
    layer.install_path = install_path;
    layer.version = "20.11.1";
    const fs::path archive = testing::shared_mirror_root() / layer.file;
    testing::write_tar_gz(archive, entries);
    layer.sha256 = testing::sha256_hex_of_file(archive);
    size_ = fs::file_size(archive);
    return layer;
  }
  std::string mirror(const std::string& mode) const { return testing::shared_mirror().base(mode); }
  fs::path download_dir() const { return root_ / "VantorixFiles/data/.vantorix/dist-cache/layers"; }

  Result<Unit> install(const Layer& layer, const std::vector<std::string>& mirrors, const DistOptions& options = {}) {
    return install_layer(app_, make_job(layer, 1, 1), mirrors, layer, root_, download_dir(), options);
  }

  std::vector<json> payloads(const std::string& name) const {
    std::vector<json> out;
    for (const auto& [event, payload] : app_->events())
      if (event == name) out.push_back(json::parse(payload));
    return out;
  }

  // Installs `layer` from the mirror `base` in a forked child, as another launcher would,
  // and answers once the child's archive is there. The child exits 0 when it succeeded.
  pid_t install_in_child(const Layer& layer, const std::string& base) {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(install(layer, {base}).is_ok() ? 0 : 1);
    const fs::path archive = download_dir() / layer.file;
    for (int i = 0; i < 3000 && !fs::exists(archive); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return child;
  }

  void expect_clean_download_dir() const {
    for (const auto& e : fs::directory_iterator(download_dir())) ADD_FAILURE() << "left behind: " << e.path();
  }

  testing::DistTempDir tmp_;
  fs::path root_;
  std::shared_ptr<testing::DistEventRecorder> app_;
  std::uint64_t size_ = 0;
};

TEST_F(LayerInstall, AWrongArchiveOnTheFirstMirrorThenTheRightOneOnTheSecond) {
  const Layer layer = publish({{Kind::Dir, "node/", ""}, {Kind::File, "node/bin/node", "#!node"}});
  auto r = install(layer, {mirror("wrong") + "//", mirror("ok") + "/"});
  ASSERT_TRUE(r.is_ok()) << r.error();

  // Event order: source 1, its downloads, source 2, its downloads, verify, install.
  std::vector<std::string> kinds;
  for (const auto& [event, payload] : app_->events()) {
    const auto p = json::parse(payload);
    kinds.push_back(event == "dist://progress" ? "progress:" + p["phase"].get<std::string>() : event);
  }
  const auto second_source = std::find(kinds.begin() + 1, kinds.end(), "dist://source");
  ASSERT_NE(second_source, kinds.end());
  EXPECT_EQ(kinds.front(), "dist://source");
  EXPECT_EQ(kinds[1], "progress:download");
  EXPECT_EQ(*(second_source + 1), "progress:download");
  EXPECT_EQ(kinds[kinds.size() - 2], "progress:verify");
  EXPECT_EQ(kinds.back(), "progress:install");

  const auto sources = payloads("dist://source");
  ASSERT_EQ(sources.size(), 2u);
  const std::string host = "127.0.0.1:" + std::to_string(testing::shared_mirror().port());
  EXPECT_EQ(sources[0].dump(), R"({"count":1,"host":")" + host + R"(","id":"node","index":1,"mirror":1,"mirrors":2})");
  EXPECT_EQ(sources[1]["mirror"], 2);

  const auto progress = payloads("dist://progress");
  EXPECT_EQ(progress.front().dump(),
            R"({"id":"node","title":"Node runtime","phase":"download","downloaded":0,"total":144,"index":1,"count":1})");
  const json last_download = progress[progress.size() - 3];
  EXPECT_EQ(last_download["downloaded"], size_);
  EXPECT_EQ(last_download["total"], size_);
  EXPECT_EQ(progress.back()["downloaded"], 0);
  EXPECT_EQ(progress.back()["total"], 0);

  EXPECT_EQ(testing::read_text_file(root_ / "VantorixFiles/node/bin/node"), "#!node");
  EXPECT_TRUE(is_layer_installed(root_, layer));
  expect_clean_download_dir();
}

TEST_F(LayerInstall, WithoutContentLengthEveryDownloadReportHasTotalZero) {
  const Layer layer = publish({{Kind::File, "node/x", std::string(300000, 'x')}});
  ASSERT_TRUE(install(layer, {mirror("nolength")}).is_ok());
  const auto progress = payloads("dist://progress");
  ASSERT_GE(progress.size(), 4u);
  for (const auto& p : progress) EXPECT_EQ(p["total"], 0) << p.dump();
  EXPECT_EQ(progress[progress.size() - 3]["downloaded"], size_);
}

TEST_F(LayerInstall, DownloadReportsAreSpacedBesidesTheFirstAndTheLast) {
  // The slow mode sends the body in pieces about 120 ms apart, for about a second.
  const Layer layer = publish({{Kind::File, "node/x", std::string(300000, 'x')}});
  ASSERT_TRUE(install(layer, {mirror("slow")}).is_ok());
  const auto events = app_->events();
  const auto times = app_->times();
  std::vector<std::chrono::steady_clock::time_point> downloads;
  for (std::size_t i = 0; i < events.size(); ++i)
    if (events[i].second.find(R"("phase":"download")") != std::string::npos) downloads.push_back(times[i]);
  ASSERT_GE(downloads.size(), 3u) << "no report while the body arrived";
  // Between the first and the last report, no two closer than 200 ms (less a little for the
  // time between the check and the recording).
  for (std::size_t i = 1; i + 1 < downloads.size(); ++i)
    EXPECT_GE(downloads[i] - downloads[i - 1], std::chrono::milliseconds(150)) << "report " << i;
}

TEST_F(LayerInstall, EveryMirrorFailingKeepsOnlyTheLastFailureAndRemovesTheArchive) {
  Layer layer = publish({{Kind::File, "node/x", "x"}});
  const std::string wrong_url = mirror("wrong") + "/" + layer.file;
  auto r = install(layer, {mirror("404"), mirror("wrong")});
  ASSERT_FALSE(r.is_ok());
  EXPECT_THAT(r.error(), ::testing::MatchesRegex("layer node: no trusted source\\. sha mismatch from " +
                                                 std::regex_replace(wrong_url, std::regex("[.]"), "\\.") +
                                                 ": got [0-9a-f]{12}\u2026"));
  EXPECT_FALSE(fs::exists(download_dir() / layer.file));
  EXPECT_FALSE(fs::exists(root_ / "VantorixFiles/node"));
  EXPECT_EQ(payloads("dist://source").size(), 2u);
  // The 404 mirror never reached its first download report.
  EXPECT_EQ(app_->names(), (std::vector<std::string>{"dist://source", "dist://source", "dist://progress",
                                                     "dist://progress"}));

  // A digest in upper case never matches, even from the right mirror.
  for (char& c : layer.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto upper = install(layer, {mirror("ok")});
  ASSERT_FALSE(upper.is_ok());
  EXPECT_THAT(upper.error(), ::testing::HasSubstr(": no trusted source. sha mismatch from "));

  auto none = install(layer, {});
  ASSERT_FALSE(none.is_ok());
  EXPECT_EQ(none.error(), "layer node: no trusted source. ");

  auto refused = install(layer, {"http://127.0.0.1:1/dist"});
  ASSERT_FALSE(refused.is_ok());
  EXPECT_THAT(refused.error(), ::testing::StartsWith("layer node: no trusted source. get http://127.0.0.1:1/dist/" +
                                                     layer.file + ": "));
  auto status = install(layer, {mirror("404")});
  EXPECT_EQ(status.error(), "layer node: no trusted source. status " + mirror("404") + "/" + layer.file +
                                ": HTTP status 404 for " + mirror("404") + "/" + layer.file);
}

TEST_F(LayerInstall, AMirrorsUserPartAndQueryShowNowhere) {
  const Layer layer = publish({{Kind::File, "node/x", "x"}});
  const std::string plain = mirror("404");
  auto r = install(layer, {"http://deploy:pw9@" + plain.substr(7) + "?token=q9"});
  ASSERT_FALSE(r.is_ok());
  EXPECT_EQ(r.error(), "layer node: no trusted source. status " + plain + ": HTTP status 404 for " + plain);
  const auto sources = payloads("dist://source");
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0]["host"], "127.0.0.1:" + std::to_string(testing::shared_mirror().port()));
}

TEST_F(LayerInstall, TopFolderNamedLikeTheTargetVersusLooseFiles) {
  const Layer named = publish({{Kind::File, "node/bin/node", "n"}, {Kind::File, "stray.txt", "s"}});
  ASSERT_TRUE(install(named, {mirror("ok")}).is_ok());
  EXPECT_EQ(testing::read_text_file(root_ / "VantorixFiles/node/bin/node"), "n");
  EXPECT_FALSE(fs::exists(root_ / "VantorixFiles/node/stray.txt"));

  Layer loose = publish({{Kind::File, "index.js", "i"}, {Kind::File, "lib/a.js", "a"}}, "VantorixFiles/_up_/agent/");
  loose.id = "agent";
  ASSERT_TRUE(install(loose, {mirror("ok")}).is_ok());
  EXPECT_EQ(testing::read_text_file(root_ / "VantorixFiles/_up_/agent/index.js"), "i");
  EXPECT_EQ(testing::read_text_file(root_ / "VantorixFiles/_up_/agent/lib/a.js"), "a");
  EXPECT_TRUE(fs::exists(root_ / "VantorixFiles/_up_/agent/.layer.json"));
  expect_clean_download_dir();
}

TEST_F(LayerInstall, AnExistingTargetIsReplacedAndItsBackupRemoved) {
  testing::write_text_file(root_ / "VantorixFiles/node/old.txt", "old");
  const Layer layer = publish({{Kind::File, "node/new.txt", "new"}});
  ASSERT_TRUE(install(layer, {mirror("ok")}).is_ok());
  EXPECT_FALSE(fs::exists(root_ / "VantorixFiles/node/old.txt"));
  EXPECT_EQ(testing::read_text_file(root_ / "VantorixFiles/node/new.txt"), "new");
  for (const auto& e : fs::directory_iterator(root_ / "VantorixFiles"))
    EXPECT_EQ(e.path().filename().string().find(".old-"), std::string::npos) << e.path();
}

TEST_F(LayerInstall, MarkerHoldsIdTimeDigestAndVersionInPrettyForm) {
  Layer layer = publish({{Kind::File, "node/x", "x"}});
  layer.version.reset();
  ASSERT_TRUE(install(layer, {mirror("ok")}).is_ok());
  const std::string marker = testing::read_text_file(root_ / "VantorixFiles/node/.layer.json");
  EXPECT_THAT(marker, ::testing::MatchesRegex(
                          "\\{\n  \"id\": \"node\",\n  \"installedAt\": \"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:"
                          "[0-9]{2}(\\.[0-9]{3}|\\.[0-9]{6}|\\.[0-9]{9})?\\+00:00\",\n  \"sha256\": \"" +
                          layer.sha256 + "\",\n  \"version\": null\n\\}"));
}

// Links are checked against the stage folder while unpacking; when the archive's top folder
// becomes the target, a link that climbs to the stage folder would lead out of the layer.
TEST_F(LayerInstall, LinksLeavingTheTopFolderThatBecomesTheTargetAreDropped) {
  const Layer layer = publish({{Kind::File, "node/lib/cli.js", "cli"},
                               {Kind::Symlink, "node/bin/npm", "../lib/cli.js"},
                               {Kind::Symlink, "node/up", ".."},
                               {Kind::Symlink, "node/bin/root", "../../x"}});
  ASSERT_TRUE(install(layer, {mirror("ok")}).is_ok());
  const fs::path target = root_ / "VantorixFiles/node";
  EXPECT_EQ(testing::read_text_file(target / "bin/npm"), "cli");
  EXPECT_FALSE(fs::exists(fs::symlink_status(target / "up")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(target / "bin/root")));
}

TEST_F(LayerInstall, AShippedMarkerLinkIsReplacedNotWrittenThrough) {
  const Layer layer = publish({{Kind::File, "node/bin/node", "#!node"}, {Kind::Symlink, "node/.layer.json", "bin/node"}});
  ASSERT_TRUE(install(layer, {mirror("ok")}).is_ok());
  const fs::path target = root_ / "VantorixFiles/node";
  EXPECT_EQ(testing::read_text_file(target / "bin/node"), "#!node");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target / ".layer.json")));
  EXPECT_TRUE(is_layer_installed(root_, layer));
  for (const auto& e : fs::directory_iterator(target))
    EXPECT_THAT(e.path().filename().string(), ::testing::AnyOf("bin", ".layer.json")) << "left behind";
}

TEST(LayerMarker, InstalledAtHasAFractionOnlyWhenNeeded) {
  using namespace std::chrono;
  Layer layer;
  layer.id = "py";
  layer.sha256 = "ab";
  layer.version = "3.12";
  const sys_time<nanoseconds> noon = sys_days{2024y / March / 5} + 12h;
  const std::pair<sys_time<nanoseconds>, const char*> cases[] = {
      {noon, "2024-03-05T12:00:00+00:00"},
      {noon + 500ms, "2024-03-05T12:00:00.500+00:00"},
      {noon + 1500us, "2024-03-05T12:00:00.001500+00:00"},
      {noon + 7ns, "2024-03-05T12:00:00.000000007+00:00"},
  };
  for (const auto& [t, text] : cases) {
    const auto marker = layer_marker_text(layer, time_point_cast<system_clock::duration>(t));
    EXPECT_EQ(marker, std::string("{\n  \"id\": \"py\",\n  \"installedAt\": \"") + text +
                          "\",\n  \"sha256\": \"ab\",\n  \"version\": \"3.12\"\n}");
  }
}

TEST(LayerInstalled, MarkerOrNonEmptyFolder) {
  testing::DistTempDir tmp;
  const fs::path root = tmp.path();
  Layer layer;
  layer.id = "node";
  layer.sha256 = "abc";
  layer.install_path = "VantorixFiles/node";
  const fs::path target = root / "VantorixFiles/node";
  struct Case {
    const char* name;
    std::function<void()> prepare;
    bool installed;
  };
  const Case cases[] = {
      {"missing folder", [] {}, false},
      {"empty folder", [&] { fs::create_directories(target); }, false},
      {"a file in place of the folder", [&] { testing::write_text_file(target, "x"); }, false},
      {"matching marker", [&] { testing::write_text_file(target / ".layer.json", R"({"sha256":"abc"})"); }, true},
      {"other digest in a non-empty folder",
       [&] { testing::write_text_file(target / ".layer.json", R"({"sha256":"ABC"})"); }, true},
      {"unreadable marker in a non-empty folder", [&] { testing::write_text_file(target / ".layer.json", "{"); }, true},
  };
  for (const auto& c : cases) {
    fs::remove_all(root / "VantorixFiles");
    c.prepare();
    EXPECT_EQ(is_layer_installed(root, layer), c.installed) << c.name;
  }
}

TEST(PreinstalledRuntime, AllThreeFoldersMustHoldAnEntry) {
  testing::DistTempDir tmp;
  const fs::path files = tmp.path() / "VantorixFiles";
  testing::write_text_file(files / "node/node", "x");
  testing::write_text_file(files / "node_modules/m/index.js", "x");
  fs::create_directories(files / "_up_/python-runtime");
  EXPECT_FALSE(preinstalled_runtime_present(tmp.path()));
  testing::write_text_file(files / "_up_/python-runtime/python", "x");
  EXPECT_TRUE(preinstalled_runtime_present(tmp.path()));
}

TEST(SourceHostLabel, ShortTextsOfMirrors) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://host:8443/dist", "host:8443"},
      {"http://host", "host"},
      {"host/dist", "host"},
      {"/local/dist", "/local/dist"},
      {"file:///C:/dist", "file:"},
      {"  https://https://h2/x ", "h2"},
      {"HTTPS://h/x", "HTTPS:"},
      // A user part never shows, with or without the scheme.
      {"https://deploy:pw9@mirror.corp.test/dist", "mirror.corp.test"},
      {"deploy:pw9@mirror.corp.test:8443/dist", "mirror.corp.test:8443"},
      {"http://a@b:pw9@h?token=q9", "h"},
      {"https://deploy:pw9@/dist", ""},
  };
  for (const auto& [mirror, label] : cases) EXPECT_EQ(source_host_label(mirror), label) << mirror;
}

TEST(LayerPaths, UrlBackupAndMarkerNames) {
  EXPECT_EQ(layer_url("https://host/dist///", "node.tar.gz"), "https://host/dist/node.tar.gz");
  EXPECT_EQ(layer_url("https://host/dist", "node.tar.gz"), "https://host/dist/node.tar.gz");
  EXPECT_EQ(backup_path("/r/VantorixFiles/node", 1234), fs::path("/r/VantorixFiles/node.old-1234"));
  EXPECT_EQ(backup_path("/r/pkg.v2", 7), fs::path("/r/pkg.old-7"));
}

TEST(RenameWithRetry, SevenAttemptsWithGrowingSleeps) {
  testing::DistTempDir tmp;
  std::vector<long> slept;
  auto sleeper = [&](std::chrono::milliseconds d) { slept.push_back(static_cast<long>(d.count())); };
  auto failed = rename_with_retry(tmp.path() / "missing", tmp.path() / "to", sleeper);
  ASSERT_FALSE(failed.is_ok());
  EXPECT_EQ(failed.error(), "No such file or directory");
  EXPECT_EQ(slept, (std::vector<long>{200, 400, 800, 1600, 2000, 2000}));

  slept.clear();
  testing::write_text_file(tmp.path() / "from", "x");
  ASSERT_TRUE(rename_with_retry(tmp.path() / "from", tmp.path() / "to", sleeper).is_ok());
  EXPECT_TRUE(slept.empty());
  EXPECT_EQ(testing::read_text_file(tmp.path() / "to"), "x");
}

TEST_F(LayerInstall, AStalledMirrorIsAbandonedForTheNextOne) {
  const Layer layer = publish({{Kind::File, "node/x", "x"}});
  DistOptions options;
  options.limits.connect_timeout = std::chrono::seconds(2);
  options.limits.low_speed_period = std::chrono::seconds(1);
  auto stalled = install(layer, {mirror("stall")}, options);
  ASSERT_FALSE(stalled.is_ok());
  EXPECT_THAT(stalled.error(), ::testing::StartsWith("layer node: no trusted source. "));
  // Headers arrived, the body never did: the body read is what failed.
  EXPECT_THAT(stalled.error(), ::testing::HasSubstr(". chunk " + mirror("stall") + "/" + layer.file + ": ")) << stalled.error();

  ASSERT_TRUE(install(layer, {mirror("stall"), mirror("ok")}, options).is_ok());
  EXPECT_TRUE(is_layer_installed(root_, layer));
}

TEST_F(LayerInstall, NamesLeadingOutOfTheInstallFoldersAreRefused) {
  Layer layer = publish({{Kind::File, "x", "x"}});
  for (const char* path : {"../outside", "/abs/node", "VantorixFiles/../../x"}) {
    layer.install_path = path;
    auto r = install(layer, {mirror("ok")});
    ASSERT_FALSE(r.is_ok()) << path;
    EXPECT_EQ(r.error(), std::string("layer node: install path outside the install root: ") + path);
  }
  layer.install_path = "VantorixFiles/node";
  layer.file = "../" + layer.file;
  EXPECT_FALSE(install(layer, {mirror("ok")}).is_ok());
  EXPECT_TRUE(app_->events().empty());
}

TEST_F(LayerInstall, TheInstallRootAndTheDataFolderAreNeverALayersFolder) {
  testing::write_text_file(root_ / "VantorixFiles/data/notes.txt", "mine");
  Layer layer = publish({{Kind::File, "x", "x"}});
  for (const char* path : {".", "./", "VantorixFiles", "VantorixFiles/", "VantorixFiles/data", "VantorixFiles//data/",
                           "VantorixFiles/./data", "./VantorixFiles/data", "VantorixFiles/data/logs",
                           "VantorixFiles\\data"}) {
    layer.install_path = path;
    auto r = install(layer, {mirror("ok")});
    ASSERT_FALSE(r.is_ok()) << path;
    EXPECT_EQ(r.error(), std::string("layer node: install path reaches the install root or the data folder: ") + path);
  }
  EXPECT_TRUE(app_->events().empty());
  EXPECT_EQ(testing::read_text_file(root_ / "VantorixFiles/data/notes.txt"), "mine");

  layer.install_path = "VantorixFiles/database";
  EXPECT_TRUE(install(layer, {mirror("ok")}).is_ok());
}

TEST_F(LayerInstall, StageAndBackupFoldersOfEndedProcessesAreSwept) {
  // Process 999999999 cannot exist (above any process id limit); the test's parent runs.
  const std::string ended = "999999999";
  const std::string running = std::to_string(::getppid());
  const fs::path files = root_ / "VantorixFiles";
  // A note that was being written when its install was killed goes as well.
  const std::vector<fs::path> swept = {download_dir() / ("stage-node-" + ended), files / ("node.old-" + ended),
                                       download_dir() / ("stage-node-" + ended + ".archive-new")};
  const std::vector<fs::path> kept = {download_dir() / ("stage-node-" + running), files / ("node.old-" + running),
                                      download_dir() / ("stage-node-" + running + ".archive-new"),
                                      download_dir() / ("stage-python-" + ended), files / ("python.old-" + ended),
                                      download_dir() / ("stage-node-" + ended + "x"), files / ("node.old-x" + ended)};
  for (const auto& p : swept) testing::write_text_file(p / "big.bin", "left by a killed install");
  for (const auto& p : kept) testing::write_text_file(p / "big.bin", "not this install's");

  const Layer layer = publish({{Kind::File, "node/x", "x"}});
  ASSERT_TRUE(install(layer, {mirror("ok")}).is_ok());
  for (const auto& p : swept) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p / "big.bin")) << p;
}

// A launcher killed while it downloads leaves its archive; the archive of the next install
// of the layer has another name, and still the earlier one goes.
TEST_F(LayerInstall, TheDownloadOfAKilledInstallIsSweptWithItsStage) {
  const Layer killed = publish({{Kind::File, "node/x", "old"}});
  const pid_t child = install_in_child(killed, mirror("stall"));
  const fs::path archive = download_dir() / killed.file;
  // Killed once it downloads: its archive exists a moment before the note that names it.
  const fs::path note = download_dir() / ("stage-node-" + std::to_string(child) + ".archive");
  for (int i = 0; i < 3000 && !fs::exists(note); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(fs::exists(archive));

  const Layer next = publish({{Kind::File, "node/x", "new"}});
  ASSERT_TRUE(install(next, {mirror("ok")}).is_ok());
  EXPECT_EQ(testing::read_text_file(root_ / "VantorixFiles/node/x"), "new");
  expect_clean_download_dir();
}

TEST_F(LayerInstall, AFailedSwapStepIsReportedAndCleanedUp) {
  testing::write_text_file(root_ / "VantorixFiles", "a file where a folder belongs");
  const Layer layer = publish({{Kind::File, "node/x", "x"}});
  const fs::path other_root = root_ / "VantorixFiles";
  // The download folder lives elsewhere so that only the target's parent is blocked.
  auto r = install_layer(app_, make_job(layer, 1, 1), {mirror("ok")}, layer, root_, tmp_.path() / "dl", {});
  ASSERT_FALSE(r.is_ok());
  EXPECT_THAT(r.error(), ::testing::StartsWith("mkdir " + other_root.string() + ": "));
  for (const auto& e : fs::directory_iterator(tmp_.path() / "dl")) ADD_FAILURE() << "left behind: " << e.path();
  EXPECT_EQ(app_->names().back(), "dist://progress");
  EXPECT_EQ(payloads("dist://progress").back()["phase"], "verify");
}

// As a normal user: an archive with read-only folders installs over a layer an earlier
// version left with read-only folders, and updates again; the stage, the backups and what
// ended processes left go although their folders are read-only.
TEST_F(LayerInstall, ANormalUserInstallsAndUpdatesLayersWithReadOnlyFolders) {
  const Layer first = publish({{Kind::Dir, "node/", "", 0555},
                               {Kind::Dir, "node/lib/", "", 0555},
                               {Kind::File, "node/lib/a.js", "a"},
                               {Kind::Dir, "node/private/", "", 0500},
                               {Kind::File, "node/private/k", "k"}});
  const Layer second = publish({{Kind::Dir, "node/", "", 0555}, {Kind::File, "node/x", "second"}});
  const std::string ok = mirror("ok");  // the mirror is started here, not in the child
  const testing::TempFolder reachable("vantorix-layers", testing::place_a_normal_user_reaches());
  root_ = reachable.path() / "root";
  fs::create_directory(root_);
  const fs::path files = root_ / "VantorixFiles";

  const auto run = run_as_normal_user(root_, [&]() -> std::string {
    ::umask(022);
    // Folders closed to their owner (modes an earlier version kept from archives): a layer
    // it installed, and the stage and backup of installs that ended half-way.
    struct Closed {
      fs::path folder;
      fs::perms mode, inner_mode;
    };
    const Closed closed[] = {{files / "node", fs::perms(0555), fs::perms(0555)},
                             {download_dir() / "stage-node-999999999", fs::perms(0500), fs::perms(0)},
                             {files / "node.old-999999999", fs::perms(0555), fs::perms(0300)}};
    for (const auto& c : closed) {
      testing::write_text_file(c.folder / "inner/file", "old");
      fs::permissions(c.folder / "inner", c.inner_mode);
      fs::permissions(c.folder, c.mode);
    }
    std::string failures;
    for (const Layer* layer : {&first, &second})
      if (auto r = install(*layer, {ok}); !r) failures += r.error() + "\n";
    return failures;
  });
  if (!run.skipped.empty()) GTEST_SKIP() << run.skipped;
  ASSERT_EQ(run.failure, "");

  EXPECT_EQ(testing::read_text_file(files / "node/x"), "second");
  EXPECT_EQ(fs::status(files / "node").permissions(), fs::perms(0755));
  for (const auto& e : fs::directory_iterator(files))
    EXPECT_THAT(e.path().filename().string(), ::testing::AnyOf("node", "data")) << "left behind";
  expect_clean_download_dir();
}

// A note naming an archive that a live install holds: its process id names no process
// here (a launcher that ended, or one in another PID namespace), but the download is live.
// The next install's sweeps leave the download, the note, its stage and its backup alone,
// and take them once the download's launcher has ended.
TEST_F(LayerInstall, ANoteNamingALiveDownloadIsLeftAlone) {
  const Layer live = publish({{Kind::File, "node/x", "live"}});
  const pid_t child = install_in_child(live, mirror("stall"));
  const fs::path archive = download_dir() / live.file;
  const fs::path note = download_dir() / "stage-node-999999999.archive";
  const fs::path stage = download_dir() / "stage-node-999999999";
  const fs::path backup = root_ / "VantorixFiles/node.old-999999999";
  testing::write_text_file(note, live.file);
  testing::write_text_file(stage / "part", "unpacking");
  testing::write_text_file(backup / "x", "the layer before");

  const auto r = install(publish({{Kind::File, "node/x", "next"}}), {mirror("ok")});
  const bool kept = fs::exists(archive) && fs::exists(note) && fs::exists(stage / "part") && fs::exists(backup / "x");
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(r.is_ok()) << r.error();
  EXPECT_TRUE(kept) << "the live download, its note, its stage or its backup was removed";
  EXPECT_EQ(testing::read_text_file(root_ / "VantorixFiles/node/x"), "next");

  ASSERT_TRUE(install(publish({{Kind::File, "node/x", "last"}}), {mirror("ok")}).is_ok());
  expect_clean_download_dir();
  EXPECT_FALSE(fs::exists(backup));
}

// Another launcher holds the layer's archive: the install tells the page that it waits for
// that one. It takes that one's result once it has finished, and fails after its wait when
// that one was stopped or its download crawls on, however the archive grows meanwhile.
TEST_F(LayerInstall, AnInstallWaitingForAnotherLauncherSaysSoAndGivesUpAfterItsWait) {
  const std::string given_up =
      "组件 node 正由另一个 Vantorix 启动器安装，等待 1 秒仍未完成；请关闭其他 Vantorix 启动器后重新打开";
  struct Case {
    const char* holder;
    const char* mode;  // of the other launcher's mirror
    bool stopped;      // with SIGSTOP once it holds the archive
    bool resumed;      // once this install waits
    std::chrono::seconds wait;
    std::string failure;  // empty: this install succeeds
  };
  const Case cases[] = {
      {"finishes", "slow", true, true, std::chrono::minutes(2), ""},
      {"is stopped", "slow", true, false, std::chrono::seconds(1), given_up},
      {"trickles", "trickle", false, false, std::chrono::seconds(1), given_up},
  };
  const std::string ok = mirror("ok");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("the other launcher ") + c.holder);
    app_ = std::make_shared<testing::DistEventRecorder>();
    const std::string content = testing::unique_name("content");
    const Layer layer = publish({{Kind::File, "node/x", content}});
    const pid_t holder = install_in_child(layer, mirror(c.mode));
    const fs::path note = download_dir() / ("stage-node-" + std::to_string(holder) + ".archive");
    for (int i = 0; i < 3000 && !fs::exists(note); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (c.stopped) ::kill(holder, SIGSTOP);

    DistOptions options;
    options.other_install_wait = c.wait;
    auto waiting = std::async(std::launch::async, [&] { return install(layer, {ok}, options); });
    if (c.resumed) {
      for (int i = 0; i < 3000 && app_->events().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ::kill(holder, SIGCONT);
    }
    const auto r = waiting.get();
    if (!c.resumed) ::kill(holder, SIGKILL);
    int status = 0;
    ::waitpid(holder, &status, 0);

    // The wait is all this install reported: it downloaded nothing.
    EXPECT_EQ(app_->names(), std::vector<std::string>{"dist://progress"});
    EXPECT_EQ(payloads("dist://progress"),
              std::vector<json>{json::parse(R"({"id":"node","title":"Node runtime","phase":"wait","downloaded":0,)"
                                            R"("total":0,"index":1,"count":1})")});
    if (c.failure.empty()) {
      ASSERT_TRUE(r.is_ok()) << r.error();
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other launcher's install failed";
    } else {
      ASSERT_FALSE(r.is_ok());
      EXPECT_EQ(r.error(), c.failure);
      EXPECT_FALSE(fs::exists(download_dir() / ("stage-node-" + std::to_string(::getpid()) + ".archive")));
      // Once the other launcher has gone, the next install goes ahead and takes what it left.
      ASSERT_TRUE(install(layer, {ok}).is_ok());
    }
    EXPECT_EQ(testing::read_text_file(root_ / "VantorixFiles/node/x"), content);
    expect_clean_download_dir();
  }
}

// An install that waits for another launcher's archive leaves its note only once it holds
// the archive: a launcher in another PID namespace that sweeps the moment the other install
// has removed its archive finds nothing of the waiting one's, and what the waiting one
// leaves when killed later is swept with its note.
TEST_F(LayerInstall, AWaitingInstallKeepsItsNoteThroughASweepFromAnotherPidNamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "a PID namespace of its own needs root here";
  const Layer layer = publish({{Kind::File, "node/x", "waited"}});
  const fs::path archive = download_dir() / layer.file;
  const pid_t holder = install_in_child(layer, mirror("stall"));
  const pid_t waiting = install_in_child(layer, mirror("stall"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // into its wait for the archive
  // The holder's install ends: the archive's name goes, then its lock.
  fs::remove(archive);

  // The same layer's id, in a folder of its own, so that the waiting install still has work.
  const Layer swept = publish({{Kind::File, "node/x", "swept"}}, "VantorixFiles/elsewhere/node");
  const std::string ok = mirror("ok");
  const pid_t outer = ::fork();
  if (outer == 0) {
    if (::unshare(CLONE_NEWPID) != 0) ::_exit(2);
    const pid_t inner = ::fork();
    if (inner == 0) ::_exit(install(swept, {ok}).is_ok() ? 0 : 1);
    int status = 0;
    ::waitpid(inner, &status, 0);
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 3);
  }
  int status = 0;
  ::waitpid(outer, &status, 0);
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  const fs::path note = download_dir() / ("stage-node-" + std::to_string(waiting) + ".archive");
  for (int i = 0; i < 500 && !(fs::exists(note) && fs::exists(archive)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const bool noted = fs::exists(note) && fs::exists(archive);
  ::kill(waiting, SIGKILL);
  ::waitpid(waiting, nullptr, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the install in the other namespace: " << status;
  EXPECT_TRUE(noted) << "the waiting install downloads without its note";
  // Killed the moment its note appeared: the note names its archive all the same.
  if (noted) {
    EXPECT_EQ(testing::read_text_file(note), layer.file);
  }

  ASSERT_TRUE(install(publish({{Kind::File, "node/x", "last"}}), {ok}).is_ok());
  expect_clean_download_dir();
}

TEST_F(LayerInstall, TwoInstallsOfOneLayerDoNotOverlap) {
  const Layer layer = publish({{Kind::File, "node/x", std::string(200000, 'y')}});
  auto run = [&] { return install(layer, {mirror("slow")}); };
  auto [a, b] = testing::twice_at_once(run);
  EXPECT_TRUE(a.is_ok()) << a.error();
  EXPECT_TRUE(b.is_ok()) << b.error();
  // The later one found the layer installed and downloaded nothing.
  EXPECT_EQ(payloads("dist://source").size(), 1u);
  EXPECT_EQ(testing::read_text_file(root_ / "VantorixFiles/node/x"), std::string(200000, 'y'));
  expect_clean_download_dir();
}

}  // namespace
}  // namespace vantorix::dist
