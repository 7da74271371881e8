// The desktop page's install under the real shell: the page asks for the desktop agent's layer by
// the native command, the layer comes from a loopback mirror, and the download overlay's state
// follows the distribution events to the end.
#include <gtest/gtest.h>

#include "bootstrap/install_command.h"
#include "shell/task_runtime.h"
#include "support/dist_helpers.h"
#include "support/webview_host.h"

namespace vantorix::testing {
namespace {

namespace fs = std::filesystem;
using shell::Json;

struct DesktopLayer {
  DistTempDir tmp;
  fs::path root = tmp.path() / "root";
  fs::path manifest = tmp.path() / "manifest.json";

  // A small layer archive in the shared mirror, announced by a manifest of its own.
  explicit DesktopLayer(const std::string& mirror_mode, const std::string& digest_override = "") {
    const std::string file = unique_name("dravex-desktop") + ".tar.gz";
    write_tar_gz(shared_mirror_root() / file,
                 {{TarEntry::Kind::File, "dravex-desktop/bin/dravex-desktop", std::string(300000, 'd')},
                  {TarEntry::Kind::File, "dravex-desktop/README.txt", "desktop agent\n"}});
    const std::string digest =
        digest_override.empty() ? sha256_hex_of_file(shared_mirror_root() / file) : digest_override;
    write_text_file(manifest, R"({"mirrors":[")" + shared_mirror().base(mirror_mode) +
                                  R"("],"layers":[{"id":"dravex-desktop","title":"Dravex Desktop","file":")" + file +
                                  R"(","sha256":")" + digest +
                                  R"(","installPath":"VantorixFiles/agents/dravex-desktop","required":false,"size":300000}]})");
  }

  // Runs the page with the launcher's command answered by the real install, into this root.
  Json run_page() {
    dist::RunHooks hooks;
    hooks.install_root = [root = root] { return Result<fs::path>::ok(root); };
    hooks.sources = [manifest = manifest] { return std::vector<std::string>{manifest.string()}; };
    hooks.options.log = [](const std::string&) {};

    PageHost host = page_script_host("desktop_install");
    host.commands = [hooks](shell::Invocation& call, const shell::AppHandlePtr& app) {
      if (call.name != "install_distribution_layer") return false;
      shell::spawn_task([call = std::move(call), app, hooks]() {
        auto result = dist::install_distribution_layer_with(shell::require_string(call, "layerId"), app, hooks);
        if (result) call.reply.resolve(std::move(result.value()));
        else call.reply.reject(result.error());
      });
      return true;
    };
    EXPECT_EQ(host.run(), 0);
    EXPECT_TRUE(host.reported);
    return host.reported.value_or(Json::object());
  }
};

TEST(DesktopInstallWebview, TheLayerInstallsAndTheOverlayFollowsItToTheEnd) {
  DesktopLayer layer("slow");
  const Json report = layer.run_page();
  EXPECT_EQ(report["error"], "");
  EXPECT_EQ(report["first"], "dist://start");
  EXPECT_EQ(report["last"], "dist://done");
  EXPECT_EQ(report["phases"], Json::parse(R"(["download","verify","install"])"));
  const Json& overlay = report["overlay"];
  EXPECT_EQ(overlay["visible"], true);
  EXPECT_EQ(overlay["done"], true);
  EXPECT_TRUE(overlay["error"].is_null());
  EXPECT_EQ(overlay["layers"], Json::parse(R"([{"id":"dravex-desktop","size":300000,"title":"Dravex Desktop"}])"));
  EXPECT_EQ(overlay["source"]["mirror"], 1);
  EXPECT_TRUE(fs::exists(layer.root / "VantorixFiles/agents/dravex-desktop/bin/dravex-desktop"));
}

TEST(DesktopInstallWebview, AFailedInstallReachesThePageAndTheOverlay) {
  DesktopLayer layer("ok", std::string(64, '0'));
  const Json report = layer.run_page();
  EXPECT_NE(report["error"].get<std::string>().find("sha mismatch from "), std::string::npos) << report.dump();
  EXPECT_EQ(report["last"], "dist://error");
  EXPECT_EQ(report["overlay"]["error"], report["error"]);
  EXPECT_FALSE(fs::exists(layer.root / "VantorixFiles/agents/dravex-desktop"));
}

}  // namespace
}  // namespace vantorix::testing
