// A tour of the shipped console in the real shell, talking to the development bridge through
// the launcher's own commands: every route is opened from the sidebar in turn, and for each
// the page must show without its failure view, without an uncaught error and without a
// content-security-policy violation. A screenshot of each page is kept in the folder that
// VANTORIX_SCREENSHOT_DIR names, if set, and otherwise removed again.
//
// Each page's own steps (what it must show against the development bridge) sit in the page
// step table of the driver below.
#include <cairo.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "app/dispatcher.h"
#include "context/asset_table.h"
#include "platform/process.h"
#include "support/bridge_package.h"
#include "support/fixture_server.h"
#include "support/paths.h"
#include "support/webview_host.h"
#include "support/webview_snapshot.h"

namespace vantorix::testing {
namespace {

namespace fs = std::filesystem;
using shell::Json;

// Installed before the page's first script: records every uncaught error, unhandled
// rejection and policy violation of the page for the driver to read.
constexpr const char* kProblemRecorder = R"JS(
(() => {
  const problems = [];
  window.__tourProblems = problems;
  window.addEventListener("error", (event) => {
    problems.push("error: " + (event.message || String(event.error)) + " at " + event.filename + ":" + event.lineno);
  });
  window.addEventListener("unhandledrejection", (event) => {
    const reason = event.reason;
    problems.push("unhandled rejection: " + (reason && reason.stack ? reason.stack : String(reason)));
  });
  document.addEventListener("securitypolicyviolation", (event) => {
    problems.push("policy violation: " + event.violatedDirective + " blocked " + event.blockedURI);
  });
})();
)JS";

// Clicks through the sidebar. For every route: waits until the page has loaded (no loading
// panel), runs the page's own steps, reads the problems recorded since the last route, and
// takes a screenshot.
constexpr const char* kDriver = R"JS(
(async () => {
  const handler = window.webkit.messageHandlers.vantorix;
  const call = (cmd, args = {}) => handler.postMessage({ cmd, args });
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const waitFor = async (test, what, limitMs = 20000) => {
    const until = Date.now() + limitMs;
    for (;;) {
      const value = test();
      if (value) return value;
      if (Date.now() > until) throw new Error("timed out waiting for " + what);
      await sleep(50);
    }
  };
  const text = (selector) => document.querySelector(selector)?.textContent ?? "";
  const navItem = (label) =>
    [...document.querySelectorAll("nav .nav-item")].find((item) => item.querySelector(".nav-label")?.textContent === label);
  // Types into a field the way a user does, so that the page's own change handling runs.
  const type = (input, value) => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(input, value);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  };
  // A bridge call through the launcher's relay; the reply is the shell's envelope.
  const bridge = async (path, body) => {
    const reply = await call("proxy_request", { path, method: "POST", body: JSON.stringify(body) });
    const envelope = typeof reply === "string" ? JSON.parse(reply) : reply;
    if (!envelope.ok) throw new Error(path + ": " + String(envelope.error));
    return JSON.parse(envelope.value);
  };
  const phoneRegistry = ["data/.vantorix/launcher/phone-agents.json", "data/.vantorix/launcher/phone-agent.json"];
  const screenshotShown = () => document.querySelector('.phone-screen img[src^="data:image/png;base64,"]');
  const dialogText = () => text('[role="dialog"]');
  const byText = (selector, words) => [...document.querySelectorAll(selector)].find((node) => node.textContent.trim() === words);
  const pageHas = (words) => document.querySelector(".page-area")?.textContent.includes(words) ?? false;
  // The phone page's task half, on the phone added above: a task runs to its end on the fake
  // agent, the automation tabs open, and a trial run reaches the development bridge's scheduler.
  const automationSteps = async () => {
    const buttonIn = (scope, words) => [...scope.querySelectorAll("button")].find((node) => node.textContent.trim() === words);
    const logRows = () => [...document.querySelectorAll(".phone-task-log-row")].map((row) => row.textContent);
    buttonIn(document.querySelector(".phone-task-controls"), "执行任务").click();
    await waitFor(() => logRows().some((row) => row.includes("任务完成")), "the task to finish on the phone");
    const panel = document.querySelector(".phone-automation-panel");
    const tab = (label) => [...panel.querySelectorAll('[role="tab"]')].find((item) => item.textContent === label);
    await waitFor(() => text(".phone-automation-panel").includes("闲鱼任务包"), "the task library");
    tab("任务计划").click();
    const details = await waitFor(() => panel.querySelector(".automation-new-schedule"), "the schedules tab");
    details.open = true;
    await waitFor(() => buttonIn(panel, "试运行当前配置") && !buttonIn(panel, "试运行当前配置").disabled, "a device in the schedule form");
    buttonIn(panel, "试运行当前配置").click();
    tab("执行日志").click();
    await waitFor(() => [...panel.querySelectorAll(".automation-log-row")].some((row) => row.textContent.includes("已入队")), "the queued run request");
    panel.scrollIntoView({ block: "start" });
    await sleep(300);
    await call("tour_snapshot", { name: "05-phone-automation" });
    return { taskLog: logRows().length, queued: panel.querySelectorAll(".automation-log-row").length };
  };
  // Page steps by route: an async function that throws what it misses.
  const pageSteps = {
    // Points the image service at a loopback address through the launcher's relay, then has
    // the development bridge make a picture and waits until the preview has drawn.
    studio: async () => {
      const body = JSON.stringify({ path: "imgapi_config.json", data: { baseUrl: "http://127.0.0.1:9/v1", apiKey: "sk-tour" } });
      await call("proxy_request", { path: "/api/config/write", method: "POST", body });
      byText("button", "刷新默认值").click();
      await waitFor(() => text(".studio-defaults").includes("127.0.0.1:9"), "the image defaults");
      byText("button", "生成图像").click();
      const image = await waitFor(() => document.querySelector(".image-result img"), "the generated image");
      await waitFor(() => image.complete && image.naturalWidth > 0, "the image to draw");
      return { images: document.querySelectorAll(".image-result img").length, status: text(".studio-status") };
    },
    desktop: async () => {
      await waitFor(() => text(".desktop-tiles").includes("桌面组件"), "the desktop tiles");
      await waitFor(() => text(".desktop-page").includes("桌面代理健康状态"), "the health panel");
      return { tiles: text(".desktop-tiles") };
    },
    // Adds the fake phone agent through the form and sees its screen; then the bridge fails its
    // reads of the device files: the page says so, and the stored list is still there after.
    phone: async () => {
      const agent = window.__tourPhoneAgent;
      byText("button", "新增").click();
      const address = await waitFor(() => document.querySelector('input[placeholder="http://192.168.1.4:9527"]'), "the device form");
      type(address, agent.address);
      type(document.querySelector('input[placeholder="Mobrixa 控制台令牌"]'), agent.token);
      type(document.querySelector('input[placeholder="Redmi Note"]'), "Tour phone");
      byText("button", "测试并保存").click();
      await waitFor(() => [...document.querySelectorAll(".device-card")].some((card) => card.textContent.includes("Tour phone") && card.textContent.includes("在线")), "the added phone online");
      await waitFor(screenshotShown, "the phone's screenshot");

      await bridge("/api/dev/config-read-failures", { paths: phoneRegistry });
      navItem("启动器").click();
      await waitFor(() => location.hash === "#/dashboard", "the dashboard");
      navItem("手机控制台").click();
      await waitFor(() => text(".device-list-panel").includes("设备列表读取失败"), "the read failure on the page");
      // The device form builds its fields only while unfolded.
      const form = document.querySelector(".phone-device-form details");
      if (form && !form.open) form.querySelector("summary").click();
      const save = await waitFor(() => byText("button", "仅保存"), "the device form unfolded");
      if (!save.disabled) throw new Error("saving is open while the device files cannot be read");
      await bridge("/api/dev/config-read-failures", { paths: [] });
      const stored = (await bridge("/api/config/read", { path: phoneRegistry[0], default: null })).data;
      if (!stored.devices?.some((device) => device.name === "Tour phone")) throw new Error("the stored list was lost: " + JSON.stringify(stored));

      navItem("启动器").click();
      await waitFor(() => location.hash === "#/dashboard", "the dashboard");
      navItem("手机控制台").click();
      await waitFor(screenshotShown, "the phone's screenshot again");
      // The device actions come back once the list has loaded; let their fade-in finish for the screenshot.
      await waitFor(() => byText("button", "截图") && !byText("button", "截图").disabled, "the device actions");
      const automation = await automationSteps();
      await sleep(400);
      document.querySelector(".phone-focus-panel").scrollIntoView({ block: "center" });
      return { stored: stored.devices.length, ...automation };
    },
    // A start of the core service followed live to its end, then a stop.
    service: async () => {
      (await waitFor(() => byText("button", "启动"), "the start button")).click();
      const stages = [];
      await waitFor(() => {
        const title = text(".startup-progress .inline-state-title");
        if (title && !stages.includes(title)) stages.push(title);
        return text(".service-state-panel").includes("服务正常");
      }, "the service to run", 30000);
      if (!stages.some((stage) => stage.endsWith("…"))) throw new Error("no start-up stage was shown: " + stages);
      const started = text(".service-state-panel");
      (await waitFor(() => byText("button", "停止"), "the stop button")).click();
      await waitFor(() => text(".service-state-panel").includes("服务未运行"), "the service to stop", 20000);
      return { stages, started };
    },
    // One QR-login run of the WeChat helper to its QR code, then stopped.
    integrations: async () => {
      (await waitFor(() => byText("button", "扫码绑定"), "the binding button")).click();
      await waitFor(() => document.querySelector('[role="dialog"] img[alt="微信扫码绑定二维码"]'), "the QR code", 30000);
      const transcript = text(".binding-transcript");
      const pid = Number((/PID (\d+)/.exec(transcript) || [])[1] || 0);
      if (!transcript.includes("\u2588\u2588")) throw new Error("no QR rows in the transcript: " + transcript);
      const address = text(".binding-qr-url");
      if (!/^https:\/\/login\.example\.com\/weixin\/qrcode\?session=/.test(address)) throw new Error("address " + address);
      (await waitFor(() => byText("button", "停止命令"), "the stop button")).click();
      await waitFor(() => dialogText().includes("[exit] code="), "the helper's end");
      if (!dialogText().includes("已停止")) throw new Error("the dialog does not say the run stopped");
      return { helperPid: pid, address };
    },
    skills: async () => {
      await waitFor(() => !pageHas("正在读取 Skills..."), "the skill list");
      if (pageHas("Skills 读取失败")) throw new Error("the skill list failed: " + text(".inline-state-danger"));
      await waitFor(() => document.querySelector("#skill-sites-panel .workspace-card"), "the skill sites");
      if (!byText("button", "安装 ZIP")) throw new Error("no ZIP install");
      return { skills: document.querySelectorAll("[data-skill-id]").length, empty: pageHas("暂无 Skills") };
    },
    // Runs a confirmed repair and waits for its result with each action.
    diagnostics: async () => {
      await waitFor(() => pageHas("健康报告") || pageHas("诊断信息读取失败"), "the health report");
      if (pageHas("诊断信息读取失败")) throw new Error("diagnostics failed: " + text(".inline-state-danger"));
      const checks = document.querySelectorAll("[data-check-id]").length;
      if (checks === 0) throw new Error("no checks shown");
      byText("button", "修复").click();
      await waitFor(() => document.querySelector('[role="dialog"]'), "the repair confirmation");
      byText('[role="dialog"] button', "确认修复").click();
      await waitFor(() => document.querySelectorAll("[data-repair-action]").length > 0, "the repair result");
      return { checks, actions: document.querySelectorAll("[data-repair-action]").length };
    },
    // Saving opens once all four documents are read; the advanced mode shows its cards.
    settings: async () => {
      await waitFor(() => byText("button", "保存设置") && !byText("button", "保存设置").disabled, "the four documents");
      byText('[role="tab"]', "高级模式").click();
      await waitFor(() => pageHas("Vantorix 引导终端") && pageHas("视频生成"), "the advanced cards");
      // Back to the basic mode for the screenshot of the page as a user first sees it.
      byText('[role="tab"]', "普通模式").click();
      await waitFor(() => !pageHas("视频生成"), "the basic mode");
      return { saved: "open" };
    },
  };
  const visits = [];
  try {
    await waitFor(() => document.querySelector('nav[aria-label="Vantorix preview navigation"]'), "the sidebar");
    const buttons = [...document.querySelectorAll("nav .nav-item")];
    for (let index = 0; index < buttons.length; index += 1) {
      const button = document.querySelectorAll("nav .nav-item")[index];
      const label = button.querySelector(".nav-label")?.textContent ?? "";
      button.click();
      const visit = { label, hash: "", failure: null, problems: [], steps: null };
      try {
        await waitFor(() => button.getAttribute("aria-current") === "page", "the route to change");
        // The page writes the route into the address once it has drawn it (on the first
        // route too, where the address starts without one); every route has an address of its own.
        const before = visits.length ? visits[visits.length - 1].hash : "";
        visit.hash = await waitFor(() => location.hash !== before && location.hash, "the address of " + label);
        await waitFor(() => !document.querySelector(".page-loading"), "the page of " + label);
        // Let the page's first data calls settle.
        await sleep(1200);
        const route = visit.hash.replace(/^#\/?/, "").split("/")[0];
        if (pageSteps[route]) visit.steps = await pageSteps[route]();
      } catch (error) {
        visit.steps = "failed: " + String(error) + (error && error.stack ? " at " + error.stack : "");
      }
      const failure = document.querySelector(".page-failure");
      if (failure) visit.failure = failure.textContent;
      visit.problems = window.__tourProblems.splice(0);
      await call("tour_snapshot", { name: String(index + 1).padStart(2, "0") + "-" + (visit.hash.replace(/^#\/?/, "") || "page") });
      visits.push(visit);
    }
    await call("report", { visits, title: document.title });
  } catch (error) {
    await call("report", { error: String(error) + " " + String(error && error.stack), visits });
  }
})();
)JS";

// The fake agent is started with this token, and the driver types the same constant into the phone
// form through __tourPhoneAgent.
constexpr const char* kPhoneToken = "tour-phone-token";

// The fake phone agent serves until its standard input closes: it gets a pipe that stays
// open for at most 5 minutes.
platform::SpawnOptions fake_phone_agent() {
  // The agent runs under sh. "sleep 300 |" feeds its standard input from a pipe that closes after
  // 300 seconds, ending the agent. After -c, the fixture path becomes $0 and the token flag and
  // value become "$@", and exec replaces sh with python3.
  platform::SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", "sleep 300 | exec python3 \"$0\" \"$@\"", fixture("fake_phone_agent.py").string(), "--token",
                  kPhoneToken};
  return options;
}

// The bridge package, the fake phone agent and the shipped console files are all set up before the
// run. The driver then needs a working bridge relay, a reachable agent and the real pages.
TEST(TourWebview, EveryRouteShowsAgainstTheDevelopmentBridge) {
  BridgePackage package;
  FixtureServer phone_agent(fake_phone_agent(), "FAKE_PHONE_AGENT_PORT=", "fake phone agent");
  PageHost host = shipped_page_host();
  ASSERT_TRUE(host.files.count("/index.html"));
  // shots is where tour_snapshot writes one PNG per name. The driver names them by route index and
  // address, plus one extra shot for the phone automation panel.
  const ScreenshotFolder folder("tour");
  const fs::path& shots = folder.path();

  // running is filled in on_start; tour_snapshot needs it to reach the web view.
  shell::gtk::Application* running = nullptr;
  // Only tour_snapshot is handled here. Every other command, including proxy_request and report,
  // goes to invoke_handler, so the pages reach the development bridge through the launcher's own
  // commands.
  host.commands = [&](shell::Invocation& call, const shell::AppHandlePtr& app) {
    if (call.name == "tour_snapshot") {
      // call.reply is handed to snapshot_to_png, so the reply comes from there. The driver awaits
      // it before going on to the next route.
      snapshot_to_png(running->web_view(), shots / (call.args.value("name", "page") + ".png"), call.reply);
      return true;
    }
    return invoke_handler(call, app);
  };
  host.on_start = [&](shell::gtk::Application& app) {
    running = &app;
    // Both user scripts are added at document start for the top frame. The recorder's listeners
    // and the agent details are therefore in place before any page script runs. Each script is
    // unreferenced after adding because the content manager keeps its own reference.
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(app.web_view());
    WebKitUserScript* recorder =
        webkit_user_script_new(kProblemRecorder, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, recorder);
    webkit_user_script_unref(recorder);
    // Where the phone steps find the fake phone agent.
    const Json agent = {{"address", "127.0.0.1:" + std::to_string(phone_agent.port())}, {"token", kPhoneToken}};
    const std::string agent_script = "window.__tourPhoneAgent = " + agent.dump() + ";";
    WebKitUserScript* agent_info =
        webkit_user_script_new(agent_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, agent_info);
    webkit_user_script_unref(agent_info);
    // The driver starts after the first load. It clicks each sidebar item in turn, waits for a new
    // address and for the loading panel to go, runs that route's steps, drains __tourProblems, and
    // awaits tour_snapshot. It ends with one report, holding either the visits and title or an
    // error with the visits so far.
    run_after_first_load(app.web_view(), kDriver);
  };

  // 240 s bounds the whole tour. Single waits inside the driver allow up to 20 s, or 30 s for the
  // service start and the QR code.
  const auto code = host.run(std::chrono::seconds(240));
  ASSERT_EQ(code, 0) << "the tour never reported";
  ASSERT_TRUE(host.reported);
  const Json& r = *host.reported;
  // An error key means the driver itself threw outside a route, for example when the sidebar never
  // appeared. dump(2) prints the whole report.
  ASSERT_FALSE(r.contains("error")) << r.dump(2);

  const Json& visits = r["visits"];
  std::vector<std::string> hashes;
  // steps is null for routes without steps, an object on success, or a string starting with
  // "failed" when a step threw. Only that string fails the check.
  for (const Json& visit : visits) {
    const std::string label = visit["label"].get<std::string>();
    hashes.push_back(visit["hash"].get<std::string>());
    EXPECT_TRUE(visit["failure"].is_null()) << label << ": " << visit["failure"];
    EXPECT_TRUE(visit["problems"].empty()) << label << ": " << visit["problems"].dump(2);
    EXPECT_TRUE(visit["steps"].is_null() || !visit["steps"].is_string() ||
                !visit["steps"].get<std::string>().starts_with("failed"))
        << label << ": " << visit["steps"];
  }
  // The stopped login helper is gone.
  for (const Json& visit : visits) {
    // Only the integrations visit whose steps succeeded carries helperPid. A visit whose steps
    // failed holds a string and is skipped.
    if (visit["hash"] != "#/integrations" || !visit["steps"].is_object()) continue;
    const int pid = visit["steps"].value("helperPid", 0);
    EXPECT_GT(pid, 0);
    // eventually allows for the stopped helper still exiting when the report arrives.
    EXPECT_TRUE(eventually([pid] { return !platform::process_alive(pid); })) << pid;
  }
  // The addresses must follow the sidebar order exactly, nine routes from the dashboard to the
  // settings.
  EXPECT_EQ(hashes, (std::vector<std::string>{"#/dashboard", "#/service", "#/integrations", "#/studio", "#/phone",
                                              "#/desktop", "#/skills", "#/diagnostics", "#/settings"}));
  // Every file in the screenshot folder must be over 1000 bytes, so an empty or truncated PNG
  // fails the test.
  for (const auto& entry : fs::directory_iterator(shots)) EXPECT_GT(fs::file_size(entry.path()), 1000u) << entry.path();
}

}  // namespace
}  // namespace vantorix::testing
