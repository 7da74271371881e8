// A bootstrap run against a loopback mirror, under the real shell: its events reach the page
// in emission order, with their payloads unchanged.
#include <gtest/gtest.h>

#include "bootstrap/bootstrap.h"
#include "shell/task_runtime.h"
#include "support/dist_helpers.h"
#include "support/webview_host.h"

namespace vantorix::testing {
namespace {

namespace fs = std::filesystem;
using shell::Json;

// Records what the native side emits and passes it on to the shell.
class Tee : public shell::AppHandle {
 public:
  explicit Tee(shell::AppHandlePtr inner) : inner_(std::move(inner)) {}
  // Records before forwarding, so the recorder holds events in the order the shell received them.
  // Emit is called from the spawned task's thread.
  void emit(const std::string& event, const Json& payload) override {
    recorder.emit(event, payload);
    inner_->emit(event, payload);
  }
  // Exit is passed on but not recorded.
  void exit(int code) override { inner_->exit(code); }
  DistEventRecorder recorder;

 private:
  shell::AppHandlePtr inner_;
};

TEST(DistEventsWebview, BootstrapEventsReachThePageInOrder) {
  DistTempDir tmp;
  const fs::path root = tmp.path() / "root";
  const std::string file = unique_name("webview-layer") + ".tar.gz";
  write_tar_gz(shared_mirror_root() / file, {{TarEntry::Kind::File, "node/bin/node", std::string(400000, 'n')}});
  const fs::path manifest = tmp.path() / "manifest.json";
  write_text_file(manifest, R"({"mirrors":[")" + shared_mirror().base("slow") + R"("],"layers":[{"id":"node","file":")" +
                                file + R"(","sha256":")" + sha256_hex_of_file(shared_mirror_root() / file) +
                                R"(","installPath":"VantorixFiles/node","required":true,"size":400000}]})");

  dist::BootstrapHooks hooks;
  hooks.install_root = [root] { return Result<fs::path>::ok(root); };
  hooks.sources = [manifest] { return std::vector<std::string>{manifest.string()}; };
  hooks.options.log = [](const std::string&) {};
  // Bootstrap's bridge step succeeds at once without starting anything, and errors are dropped, so
  // the run ends after the layer install.
  hooks.start_bridge = [] { return Result<std::string>::ok("Bridge started on port 1"); };
  hooks.record_error = [](std::string) {};

  // Set by the command handler through its by-reference capture; stays null if the page never
  // sends run_bootstrap, which is checked after the run.
  std::shared_ptr<Tee> tee;
  PageHost host = page_script_host("dist_events");
  host.commands = [&](shell::Invocation& call, const shell::AppHandlePtr& app) {
    if (call.name != "run_bootstrap") return false;
    tee = std::make_shared<Tee>(app);
    // The task gets its own copies of tee and hooks. The reply resolves with null right away,
    // before the bootstrap runs, so the page follows the run only through the events.
    shell::spawn_task([tee, hooks] { dist::run_bootstrap(tee, hooks); });
    call.reply.resolve(nullptr);
    return true;
  };
  ASSERT_EQ(host.run(), 0);
  ASSERT_TRUE(host.reported);
  ASSERT_TRUE(tee);

  // The expected list pairs each recorded event with its payload, in the page's report shape.
  Json expected = Json::array();
  for (const auto& [event, payload] : tee->recorder.events())
    expected.push_back(Json{{"event", event}, {"payload", payload}});
  const Json& got = (*host.reported)["got"];
  // Both sides are round-tripped through their JSON text, so they compare as plain nlohmann
  // values.
  EXPECT_EQ(nlohmann::json::parse(got.dump()), nlohmann::json::parse(expected.dump()));
  // At least five events, from start to done, keep the comparison from passing on two empty lists.
  ASSERT_GE(got.size(), 5u);
  EXPECT_EQ(got.front()["event"], "dist://start");
  EXPECT_EQ(got.back()["event"], "dist://done");
  EXPECT_TRUE(fs::exists(root / "VantorixFiles/node/bin/node"));
}

}  // namespace
}  // namespace vantorix::testing
