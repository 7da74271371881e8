// The page frame as the launcher ships it: the embedded page under the real shell and its policy.
// The theme script runs by its hash, the title bar's buttons and drag areas reach the window
// commands, and distribution events from the native side reach the download overlay. The test
// also takes screenshots of the frame and of the overlay; they are kept in the folder that
// VANTORIX_SCREENSHOT_DIR names, if set, and otherwise removed again.
#include <cairo.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "context/asset_table.h"
#include "shell/task_runtime.h"
#include "support/webview_host.h"
#include "support/webview_snapshot.h"

namespace vantorix::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using shell::Json;

// Drives the page from the outside, as a user would: waits for the frame, records which
// commands the page sends, presses the window buttons and a drag area, asks the native side
// for screenshots and distribution events, and reports what it saw.
constexpr const char* kDriver = R"JS(
(async () => {
  const handler = window.webkit.messageHandlers.vantorix;
  const post = handler.postMessage.bind(handler);
  const call = (cmd, args = {}) => post({ cmd, args });
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const waitFor = async (test, what) => {
    for (let i = 0; i < 200; i += 1) {
      const value = test();
      if (value) return value;
      await sleep(50);
    }
    throw new Error("timed out waiting for " + what);
  };
  try {
    const root = document.documentElement;
    const theme = { mode: root.dataset.themeMode ?? null, background: root.style.background, scheme: root.style.colorScheme };
    await waitFor(() => document.querySelector('nav[aria-label="Vantorix preview navigation"]'), "the sidebar");
    await document.fonts.ready;
    await sleep(400);
    await call("frame_snapshot", { name: "frame" });

    const press = (label) => document.querySelector('.window-buttons [aria-label="' + label + '"]').click();
    press("最小化");
    press("最大化或还原");
    press("关闭");
    const heading = document.querySelector(".titlebar h1");
    heading.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, button: 0, detail: 2 }));
    document.querySelector(".titlebar-actions").dispatchEvent(new MouseEvent("mousedown", { bubbles: true, button: 0, detail: 2 }));
    await sleep(300);

    await call("frame_emit_dist");
    const card = await waitFor(() => {
      const text = document.querySelector(".download-card")?.textContent ?? "";
      return text.includes("[1/2] node") ? text : "";
    }, "the overlay's progress");
    await sleep(300);
    await call("frame_snapshot", { name: "overlay" });

    // The page writes its route into the address, and its title, once it has drawn the route.
    const hash = await waitFor(() => location.hash, "the route in the address");
    await call("report", {
      theme,
      card,
      title: document.title,
      hash,
      foot: document.querySelector(".sidebar-foot").innerText,
    });
  } catch (error) {
    await call("report", { error: String(error) + " " + String(error && error.stack) });
  }
})();
)JS";

// Distinct colours in a sample of the surface: a blank or unpainted view has one or two.
std::size_t sampled_colours(cairo_surface_t* surface) {
  cairo_surface_flush(surface);
  const int width = cairo_image_surface_get_width(surface);
  const int height = cairo_image_surface_get_height(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  std::set<std::uint32_t> colours;
  for (int y = 0; y < height; y += 7)
    for (int x = 0; x < width; x += 7) colours.insert(*reinterpret_cast<const std::uint32_t*>(data + y * stride + x * 4));
  return colours.size();
}

// Every window command the page sends, seen as the shell's message handler receives it.
gboolean record_window_command(GSignalInvocationHint*, guint count, const GValue* params, gpointer data) {
  if (count < 2) return TRUE;
  auto* message = static_cast<JSCValue*>(g_value_get_object(&params[1]));
  if (!message) return TRUE;
  // The page sends its commands as JSON text ({"cmd": ..., "args": ...}).
  char* text = jsc_value_is_string(message) ? jsc_value_to_string(message) : jsc_value_to_json(message, 0);
  const Json parsed = Json::parse(text ? text : "null", nullptr, false);
  g_free(text);
  if (parsed.is_object() && parsed.contains("cmd") && parsed["cmd"].is_string()) {
    const std::string name = parsed["cmd"].get<std::string>();
    if (name.starts_with("plugin:window|")) static_cast<std::vector<std::string>*>(data)->push_back(name);
  }
  return TRUE;
}

void emit_distribution_run(const shell::AppHandlePtr& app) {
  app->emit("dist://start", Json::parse(R"({"count":2,"layers":[{"id":"node","size":31457280,"title":"node"},)"
                                        R"({"id":"python","size":20971520,"title":"python"}]})"));
  app->emit("dist://source", Json::parse(R"({"count":2,"host":"mirror.example.test","id":"node","index":1,)"
                                         R"("mirror":2,"mirrors":3})"));
  app->emit("dist://progress", Json::parse(R"({"id":"node","title":"node","phase":"download","downloaded":7864320,)"
                                           R"("total":31457280,"index":1,"count":2})"));
}

TEST(FrameWebview, ThemeWindowButtonsAndDistributionEventsInTheShippedPage) {
  PageHost host = shipped_page_host();
  ASSERT_TRUE(host.files.count("/index.html"));
  const ScreenshotFolder folder("frame");
  const fs::path& shots = folder.path();
  std::map<std::string, std::size_t> colours;
  int close_requests = 0;
  std::vector<std::string> window_commands;
  gulong hook = 0;
  guint message_signal = 0;
  host.on_window_event = [&](shell::Window&, shell::WindowEvent& event) {
    if (event.kind() != shell::WindowEventKind::CloseRequested) return;
    ++close_requests;
    event.prevent_close();
  };
  shell::gtk::Application* running = nullptr;
  host.commands = [&](shell::Invocation& call, const shell::AppHandlePtr& app) {
    if (call.name == "frame_emit_dist") {
      // From a task thread, as the distribution tasks emit.
      shell::spawn_command(call, [app](shell::Invocation&) {
        emit_distribution_run(app);
        return shell::CommandResult::success(nullptr);
      });
      return true;
    }
    if (call.name == "frame_snapshot") {
      const std::string name = call.args.value("name", "shot");
      snapshot_to_png(running->web_view(), shots / (name + ".png"), call.reply,
                      [&colours, name](cairo_surface_t* image) { colours[name] = sampled_colours(image); });
      return true;
    }
    return false;
  };
  // The driver runs once the entry page has loaded.
  host.on_start = [&](shell::gtk::Application& app) {
    running = &app;
    message_signal = g_signal_lookup("script-message-with-reply-received", WEBKIT_TYPE_USER_CONTENT_MANAGER);
    hook = g_signal_add_emission_hook(message_signal, 0, record_window_command, &window_commands, nullptr);
    run_after_first_load(app.web_view(), kDriver);
  };

  const auto code = host.run(std::chrono::seconds(90));
  if (hook) g_signal_remove_emission_hook(message_signal, hook);
  ASSERT_EQ(code, 0) << "the page never reported";
  ASSERT_TRUE(host.reported);
  const Json& r = *host.reported;
  ASSERT_FALSE(r.contains("error")) << r["error"];

  // The inline theme script ran under the policy, before the page's own scripts.
  EXPECT_EQ(r["theme"]["mode"], "dark");
  EXPECT_EQ(r["theme"]["background"], "rgb(5, 5, 16)");
  EXPECT_EQ(r["theme"]["scheme"], "dark");
  EXPECT_EQ(r["title"], "Vantorix 预览 - 启动器总览");
  EXPECT_EQ(r["hash"], "#/dashboard");
  EXPECT_THAT(r["foot"].get<std::string>(), ::testing::HasSubstr("服务 已就绪"));

  // The three buttons and the double click on the heading; the press on the buttons' block is no drag.
  EXPECT_THAT(window_commands, ElementsAre("plugin:window|minimize", "plugin:window|toggle_maximize", "plugin:window|close",
                                "plugin:window|internal_toggle_maximize"));
  EXPECT_EQ(close_requests, 1);

  const std::string card = r["card"].get<std::string>();
  EXPECT_THAT(card, ::testing::HasSubstr("共需下载约 50.0MB。"));
  EXPECT_THAT(card, ::testing::HasSubstr("[1/2] node · 下载中"));
  EXPECT_THAT(card, ::testing::HasSubstr("7.5MB / 30.0MB（25%）"));
  EXPECT_THAT(card, ::testing::HasSubstr("下载源：mirror.example.test（源 2/3，已自动切换备用源）"));

  EXPECT_TRUE(fs::exists(shots / "frame.png"));
  EXPECT_GT(colours["frame"], 50u) << "the frame's screenshot is nearly uniform: nothing was painted";
  EXPECT_GT(colours["overlay"], 20u);
}

}  // namespace
}  // namespace vantorix::testing
