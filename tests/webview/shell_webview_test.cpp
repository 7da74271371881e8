// The real shell under a display: scheme and policy, commands, events, the window.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "context/script_hashes.h"
#include "platform/process.h"
#include "shell/task_runtime.h"
#include "support/paths.h"
#include "support/webview_host.h"

namespace vantorix::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using shell::Json;
using namespace std::chrono_literals;

// The "commands" page script sends each case and reports one JSON object. This handler answers
// only four names, echo, needs_key, hang and release, and returns false for any other name. The
// unknown, denied, unavailable and refused-helper error texts checked below therefore come from
// the shell, not from this lambda.
TEST(ShellWebview, CommandRoundTripsWithValuesAndErrorTexts) {
  PageHost host = page_script_host("commands");
  // mutex, cv and released form a one-shot gate. "hang" blocks on it on a worker thread until
  // "release" opens it, so the page can check that one waiting command does not hold back the
  // others.
  std::mutex mutex;
  std::condition_variable cv;
  bool released = false;
  host.commands = [&](shell::Invocation& call, const shell::AppHandlePtr&) {
    if (call.name == "echo") {
      // spawn_command runs the body on another thread and answers with its result. echo hands back
      // its arguments unchanged, so the page can compare them with what it sent: quotes, a U+2028
      // separator, a number and a list holding null.
      shell::spawn_command(call, [](shell::Invocation& c) { return shell::CommandResult::success(c.args); });
      return true;
    }
    if (call.name == "needs_key") {
      shell::spawn_command(call, [](shell::Invocation& c) {
        // require_string produces both failure texts expected below: one when "key" is absent, one
        // when it holds a number instead of a string.
        return shell::CommandResult::success(shell::require_string(c, "key"));
      });
      return true;
    }
    if (call.name == "hang") {
      shell::spawn_command(call, [&](shell::Invocation&) {
        std::unique_lock lock(mutex);
        // The 30 s bound ends the wait even if release never comes, so a failing page cannot leave
        // the worker blocked forever. The predicate also covers spurious wake-ups.
        cv.wait_for(lock, 30s, [&] { return released; });
        return shell::CommandResult::success("released");
      });
      return true;
    }
    if (call.name == "release") {
      {
        std::lock_guard lock(mutex);
        released = true;
      }
      cv.notify_all();
      // release answers at once on the calling thread with null, without spawn_command. This lets
      // it get through while hang is still waiting.
      call.reply.resolve(nullptr);
      return true;
    }
    return false;
  };
  ASSERT_EQ(host.run(), 0);
  ASSERT_TRUE(host.reported);
  const Json& r = *host.reported;
  EXPECT_EQ(r["inside"], true);
  EXPECT_EQ(r["echo"]["value"], Json::parse(R"({"text":"héllo \u2028 \"quoted\"","n":3,"list":[null,true]})"));
  EXPECT_EQ(r["missingKey"]["error"],
            "invalid args `key` for command `needs_key`: command needs_key missing required key key");
  EXPECT_EQ(r["wrongType"]["error"], "invalid args `key` for command `needs_key`: invalid type: a number, expected a string");
  EXPECT_EQ(r["unknown"]["error"], "command no_such_command not found");
  EXPECT_EQ(r["denied"]["error"], "Command plugin:window|set_title not allowed by ACL");
  EXPECT_EQ(r["notAvailable"]["error"], "command plugin:menu|new is not available in this launcher");
  EXPECT_EQ(r["deniedHelper"]["error"],
            "program not allowed on the configured shell scope: vantorix-onboard-terminal");
  // For this to be true, the page saw the hanging call still unresolved after its other commands
  // had already answered.
  EXPECT_EQ(r["hangStillPending"], true) << "a waiting command held back the others";
  EXPECT_EQ(r["largeEcho"], true);
}

// setup_error makes the application's set-up step fail with that text. Start-up must then end with
// exit code 101 and print the message on standard error.
TEST(ShellWebview, AFailingSetUpEndsStartUpWith101) {
  PageHost host = page_script_host("events");
  host.setup_error = "the plug-in could not be registered";
  ::testing::internal::CaptureStderr();
  const auto code = host.run();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 101);
  EXPECT_THAT(err, HasSubstr("error while setting up the application: the plug-in could not be registered"));
  // command_log stays empty because start-up stopped before the page could send any command.
  EXPECT_TRUE(host.command_log.empty()) << "the page never ran";
}

// Four events are emitted in on_start, before the page has added its listeners, and three more
// come from a worker thread. The expected list holds all seven in emission order, with the "other"
// event between ticks 1 and 2.
TEST(ShellWebview, EventsArriveInOrderIncludingThoseEmittedBeforeThePageListened) {
  PageHost host = page_script_host("events");
  host.on_start = [](shell::gtk::Application& app) {
    auto handle = app.handle();
    handle->emit("test://tick", 1);
    handle->emit("test://other", "kept for another listener");
    handle->emit("test://tick", 2);
    handle->emit("test://tick", 3);
  };
  host.commands = [](shell::Invocation& call, const shell::AppHandlePtr& app) {
    if (call.name != "emit_more") return false;
    // From another thread, as the distribution tasks do.
    shell::spawn_command(call, [app](shell::Invocation&) {
      // Ticks 4 to 6 are emitted from the spawned body, so the order is also checked for events
      // sent from a thread other than the one that emitted ticks 1 to 3.
      for (int i = 4; i <= 6; ++i) app->emit("test://tick", i);
      return shell::CommandResult::success(nullptr);
    });
    return true;
  };
  ASSERT_EQ(host.run(), 0);
  ASSERT_TRUE(host.reported);
  EXPECT_EQ((*host.reported)["got"],
            Json::parse(R"([["tick",1],["other","kept for another listener"],["tick",2],["tick",3],)"
                        R"(["tick",4],["tick",5],["tick",6]])"));
}

// host.hashes lists the sha256 source expressions allowed for scripts: one for the test script
// file and one for the theme's inline text. The second inline script has no listed hash and must
// not run.
TEST(ShellWebview, PolicyRunsTheHashedInlineScriptAndRefusesAnUnhashedOne) {
  const std::string theme = "window.themeRan = true;";
  PageHost host = page_script_host("policy", "<script>" + theme + "</script><script>window.rogueRan = true;</script>");
  // The order matters: the policy header is expected to name the test script's hash first and the
  // theme's second, right after 'self'.
  host.hashes = std::vector<std::string>{context::sha256_source_expression(host.files["/test.js"]),
                                         context::sha256_source_expression(theme)};
  ASSERT_EQ(host.run(), 0);
  ASSERT_TRUE(host.reported);
  const Json& r = *host.reported;
  EXPECT_EQ(r["themeRan"], true);
  EXPECT_EQ(r["rogueRan"], false);
  EXPECT_EQ(r["origin"], "vantorix://localhost");
  // The page and its script are served with explicit UTF-8 content types, and the test checks
  // both.
  EXPECT_EQ(r["pageType"], "text/html; charset=utf-8");
  EXPECT_EQ(r["scriptType"], "text/javascript; charset=utf-8");
  // Only the page's response carries a policy; the page reports no policy value for the script's
  // response.
  EXPECT_TRUE(r["scriptCsp"].is_null());
  EXPECT_EQ(r["fallbackStatus"], 200);
  const std::string csp = r["csp"].get<std::string>();
  EXPECT_THAT(csp, StartsWith("default-src 'self'; style-src 'self' 'unsafe-inline'; img-src"));
  EXPECT_THAT(csp, HasSubstr("; script-src 'self' " + (*host.hashes)[0] + " " + (*host.hashes)[1]));
}

TEST(ShellWebview, WindowSizeTitleAndTheRefusedClose) {
  PageHost host = page_script_host("window");
  // Every close request is counted and refused, so the window must still be visible after all
  // three.
  int close_requests = 0;
  host.on_window_event = [&](shell::Window& window, shell::WindowEvent& event) {
    EXPECT_EQ(window.label(), "main");
    if (event.kind() != shell::WindowEventKind::CloseRequested) return;
    ++close_requests;
    event.prevent_close();
  };
  // keep_running_after_report keeps the application alive after the page reports. on_report can
  // then inspect the GTK window and end the run itself through exit(0) in the timeout below.
  host.keep_running_after_report = true;
  // Seen collects what GTK shows at report time and again 800 ms after the close. It lives on the
  // test's stack and is read after run returns.
  struct Seen {
    int width = 0, height = 0, x = 0, y = 0, min_width = 0, min_height = 0;
    GdkRectangle area{};
    std::string title;
    bool visible_after_close = false;
    int icon = 0;
  } seen;
  host.on_report = [&](const Json&, shell::gtk::Application& app) {
    GtkWindow* w = app.gtk_window();
    gtk_window_get_size(w, &seen.width, &seen.height);
    gtk_window_get_position(w, &seen.x, &seen.y);
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
    gdk_monitor_get_workarea(gdk_display_get_monitor_at_window(display, gtk_widget_get_window(GTK_WIDGET(w))),
                             &seen.area);
    seen.title = gtk_window_get_title(w);
    if (GdkPixbuf* icon = gtk_window_get_icon(w)) seen.icon = gdk_pixbuf_get_width(icon);
    // This close goes through GTK like the window manager's close button. It is the third request
    // counted, after the page's two.
    gtk_window_close(w);  // the system's close command
    // Asking for 400 by 300 tests the minimum size: the size read after the timeout must still be
    // at least 1040 by 640.
    gtk_window_resize(w, 400, 300);
    // After 800 ms the callback reads visibility and size, then ends the run. The pair is
    // heap-allocated because the callback runs after this lambda has returned. It is deleted
    // inside the callback, which runs once because it returns G_SOURCE_REMOVE.
    g_timeout_add(
        800,
        [](gpointer p) {
          auto* a = static_cast<std::pair<Seen*, shell::gtk::Application*>*>(p);
          a->first->visible_after_close = gtk_widget_get_visible(GTK_WIDGET(a->second->gtk_window()));
          gtk_window_get_size(a->second->gtk_window(), &a->first->min_width, &a->first->min_height);
          a->second->handle()->exit(0);
          delete a;
          return G_SOURCE_REMOVE;
        },
        new std::pair<Seen*, shell::gtk::Application*>(&seen, &app));
  };
  ASSERT_EQ(host.run(), 0);
  ASSERT_TRUE(host.reported);
  EXPECT_EQ((*host.reported)["width"], 1200);
  EXPECT_EQ((*host.reported)["height"], 800);
  // The main frame must still be at the application's root after the page's window actions.
  EXPECT_EQ((*host.reported)["href"], "vantorix://localhost/") << "the main frame left the application";
  EXPECT_EQ(seen.width, 1200);
  EXPECT_EQ(seen.height, 800);
  EXPECT_EQ(seen.title, "Vantorix - AI Creative Console");
  EXPECT_EQ(seen.icon, 32);
  // Centring is checked against the monitor's work area, within 60 px. For example, a work area at
  // x 0 and 1920 wide gives an expected x of (1920 - 1200) / 2 = 360.
  EXPECT_NEAR(seen.x, seen.area.x + (seen.area.width - 1200) / 2, 60) << "centred";
  EXPECT_NEAR(seen.y, seen.area.y + (seen.area.height - 800) / 2, 60) << "centred";
  EXPECT_EQ(close_requests, 3) << "two from the page's close button, one from the system";
  EXPECT_TRUE(seen.visible_after_close);
  EXPECT_GE(seen.min_width, 1040);
  EXPECT_GE(seen.min_height, 640);
}

// opened collects each address handed to the open rule. Four links are clicked but only three
// addresses are expected, in click order, and the main frame must stay at the application's root.
TEST(ShellWebview, LinksLeavingTheApplicationGoThroughTheOpenRule) {
  PageHost host = page_script_host("links");
  // Clicked from outside, as a user would, once the page has built its links.
  host.keep_running_after_report = true;
  // running is set in on_start so that the command handler, called later from the page, can reach
  // the web view.
  shell::gtk::Application* running = nullptr;
  host.on_start = [&](shell::gtk::Application& app) { running = &app; };
  host.commands = [&](shell::Invocation& call, const shell::AppHandlePtr&) {
    if (call.name != "links_ready") return false;
    // The command is answered before the clicks are scripted, so the page's links_ready call
    // completes first.
    call.reply.resolve(nullptr);
    const char* clicks =
        "for (const id of ['web', 'mail', 'file', 'same']) document.getElementById(id).click();"
        "setTimeout(() => window.webkit.messageHandlers.vantorix.postMessage("
        "JSON.stringify({cmd: 'report', args: {href: location.href}})), 500);";
    // The script clicks each link, then posts report with location.href after 500 ms so that any
    // navigation has had time to happen. The evaluation is fire-and-forget, with no callback or
    // error handling.
    webkit_web_view_evaluate_javascript(running->web_view(), clicks, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    return true;
  };
  // Because keep_running_after_report is set, on_report has to end the run itself.
  host.on_report = [](const Json&, shell::gtk::Application& app) { app.handle()->exit(0); };
  ASSERT_EQ(host.run(), 0);
  ASSERT_TRUE(host.reported);
  EXPECT_EQ((*host.reported)["href"], "vantorix://localhost/");
  EXPECT_THAT(host.opened, ::testing::ElementsAre("http://127.0.0.1:18790/", "mailto:someone@example.com",
                                                  "https://example.com/in-place"));
}

// A document that is not one of the application's own pages gets no command answered,
// native or plug-in.
TEST(ShellWebview, ADocumentOfAnotherOriginIsRefusedEveryCommand) {
  PageHost host = page_script_host("storage");
  // echoed records each echo the handler answers. It must stay empty because the foreign
  // document's calls are refused before they reach this handler.
  std::vector<std::string> echoed;
  host.keep_running_after_report = true;
  host.commands = [&](shell::Invocation& call, const shell::AppHandlePtr&) {
    if (call.name != "echo") return false;
    echoed.push_back(call.name);
    call.reply.resolve("answered");
    return true;
  };
  // Outcome carries the result text and the application into the C callbacks through one gpointer.
  // It lives on the test's stack, which outlives run.
  struct Outcome {
    std::string text;
    shell::gtk::Application* app = nullptr;
  } outcome;
  host.on_report = [&](const Json&, shell::gtk::Application& app) {
    outcome.app = &app;
    // Replace the page by a blank document (the only foreign one the navigation lock lets in),
    // and ask from it once it has loaded.
    using OnLoad = void (*)(WebKitWebView*, WebKitLoadEvent, gpointer);
    // A captureless lambda converts to the plain function pointer that g_signal_connect needs. It
    // acts only on WEBKIT_LOAD_FINISHED and ignores the earlier load stages.
    OnLoad on_load = [](WebKitWebView* view, WebKitLoadEvent event, gpointer p) {
      if (event != WEBKIT_LOAD_FINISHED) return;
      // Disconnecting first makes the two calls run only once, even if the view loads again.
      g_signal_handlers_disconnect_by_data(view, p);
      auto* o = static_cast<Outcome*>(p);
      const char* body =
          "const h = window.webkit.messageHandlers.vantorix;"
          "const a = JSON.parse(await h.postMessage(JSON.stringify({cmd: 'echo', args: {}})));"
          "const b = JSON.parse(await h.postMessage(JSON.stringify({cmd: 'plugin:window|minimize', args: {}})));"
          "return location.href + ' | ' + a.error + ' | ' + b.error;";
      // The body awaits two replies, one for a native command and one for a plug-in command, and
      // joins location.href with both error texts. The finish callback copies the string, frees it
      // and the JSCValue, and exits whether or not a value came back. A failed call therefore
      // leaves the text empty.
      webkit_web_view_call_async_javascript_function(
          o->app->web_view(), body, -1, nullptr, nullptr, nullptr, nullptr,
          [](GObject* source, GAsyncResult* result, gpointer p) {
            auto* o = static_cast<Outcome*>(p);
            JSCValue* v =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
            if (v) {
              char* text = jsc_value_to_string(v);
              o->text = text;
              g_free(text);
              g_object_unref(v);
            }
            o->app->handle()->exit(0);
          },
          o);
    };
    g_signal_connect(app.web_view(), "load-changed", G_CALLBACK(on_load), &outcome);
    // With about:blank as its base URI, this document does not have the application's origin, so
    // its commands meet the refusal path.
    webkit_web_view_load_html(app.web_view(), "<p>foreign</p>", "about:blank");
  };
  ASSERT_EQ(host.run(), 0);
  EXPECT_EQ(outcome.text,
            "about:blank | Command echo not allowed by ACL | Command plugin:window|minimize not allowed by ACL");
  EXPECT_TRUE(echoed.empty());
}

// The fixture command gives the page the fixture bin folder and an empty temporary working folder.
// The page runs helpers with these and reports what they printed and how they ended.
TEST(ShellWebview, ThePageRunsAllowedHelpersThroughThePlugIn) {
  PageHost host = page_script_host("helpers");
  const TempFolder folder("vantorix-helper-cwd");
  const std::string cwd = folder.path().string();
  host.commands = [&](shell::Invocation& call, const shell::AppHandlePtr&) {
    if (call.name != "fixture") return false;
    call.reply.resolve(Json{{"bin", fixture("shell/bin").string()}, {"cwd", cwd}});
    return true;
  };
  ASSERT_EQ(host.run(), 0);
  ASSERT_TRUE(host.reported);
  const Json& r = *host.reported;
  EXPECT_GT(r["pid"].get<int>(), 0);
  // The helper prints its environment in this order: NO_COLOR, then PATH with the fixture bin
  // folder ahead of the system folders, then a home variable whose value contains spaces.
  const std::string env = "env=NO_COLOR=1\nenv=PATH=" + fixture("shell/bin").string() +
                          ":/usr/bin:/bin\nenv=VANTORIX_HOME=/home of data\n";
  // Each streamed chunk must end in a newline, so output reaches the page as whole lines.
  for (const auto& line : r["lines"]) EXPECT_TRUE(line.get<std::string>().ends_with("\n")) << line;
  std::string joined;
  for (const auto& line : r["lines"]) joined += line.get<std::string>();
  // Joined in arrival order, the lines give the arguments, the working folder and the environment
  // exactly as the helper printed them.
  EXPECT_EQ(joined, "arg=scripts/bot-plugin-helper.mjs\narg=check\narg=feishu\ncwd=" + cwd + "\n" + env);
  EXPECT_EQ(r["termination"], Json::parse(R"({"code":0,"signal":null})"));
  EXPECT_EQ(r["executed"]["code"], 0);
  EXPECT_EQ(r["executed"]["stdout"],
            "arg=scripts/vantorix-auth-terminal.mjs\narg=onboard\ncwd=" + cwd + "\n" + env);
  // The remaining texts are refusals: an absent program, arguments that differ from the allowed
  // ones, a loader variable in the environment, killing an unknown child id, and a plug-in command
  // the policy leaves out.
  EXPECT_EQ(r["startFailure"], "failed to start node.exe: program not found");
  EXPECT_EQ(r["changedArgs"], "arguments not allowed on the configured shell scope: bot-plugin-check-feishu");
  EXPECT_EQ(r["loaderEnv"], "environment variable not allowed on the configured shell scope: LD_PRELOAD");
  EXPECT_EQ(r["killUnknown"], "no running child process with id 1");
  EXPECT_EQ(r["stdinWrite"], "Command plugin:shell|stdin_write not allowed by ACL");
}

// The launcher keeps a helper's output on its way until the page has run it, so a helper that
// prints faster than the page takes its lines waits for the page.
TEST(ShellWebview, AHelperWaitsUntilThePageHasRunItsLines) {
  // helperWrote answers whether the helper has created "written" in the working folder. The page
  // asks while it is taking lines slowly and again at the end.
  PageHost host = page_script_host("helper_flood");
  const TempFolder folder("vantorix-helper-flood");
  const std::string cwd = folder.path().string();
  host.commands = [&](shell::Invocation& call, const shell::AppHandlePtr&) {
    if (call.name == "fixture") call.reply.resolve(Json{{"bin", fixture("shell/bin").string()}, {"cwd", cwd}});
    else if (call.name == "helperWrote") call.reply.resolve(std::filesystem::exists(cwd + "/written"));
    else return false;
    return true;
  };
  ASSERT_EQ(host.run(), 0);
  ASSERT_TRUE(host.reported);
  // The whole report is compared: no file while the page was slow, the file at the end, and every
  // line in order.
  EXPECT_EQ(*host.reported, Json::parse(R"({"writtenWhileSlow":false,"writtenAtTheEnd":true,"inOrder":true})"));
}

// A helper belongs to the page that started it: when the web view reloads, the old page's
// helper ends, and none of its output, nor its end, reaches the new page's channel of the same
// number.
TEST(ShellWebview, AReloadedPageGetsNothingOfTheOldPagesHelper) {
  // loads counts fixture calls, one per page load, and is sent back so the page can tell its first
  // load from the reloaded one.
  PageHost host = page_script_host("helper_reload");
  const TempFolder folder("vantorix-helper-reload");
  const std::string cwd = folder.path().string();
  int loads = 0;
  // old_helper keeps the first page's helper pid across the reload, for oldHelperGone to check.
  std::optional<pid_t> old_helper;
  host.commands = [&](shell::Invocation& call, const shell::AppHandlePtr&) {
    if (call.name == "fixture") {
      call.reply.resolve(Json{{"bin", fixture("shell/bin").string()}, {"cwd", cwd}, {"load", ++loads}});
    } else if (call.name == "oldHelper") {
      old_helper = static_cast<pid_t>(call.args["pid"].get<int>());
      call.reply.resolve(nullptr);
    } else if (call.name == "oldHelperGone") {
      // The answer stays false until a pid has been recorded, so asking too early cannot pass.
      call.reply.resolve(old_helper && !platform::process_alive(*old_helper));
    } else {
      return false;
    }
    return true;
  };
  ASSERT_EQ(host.run(), 0);
  ASSERT_TRUE(host.reported);
  // Exactly two loads are expected: the original page and the reloaded one.
  EXPECT_EQ(loads, 2);
  const Json& r = *host.reported;
  EXPECT_EQ(r["output"], "arg=scripts/bot-plugin-helper.mjs\narg=check\narg=feishu\ncwd=" + cwd + "\nenv=PATH=" +
                             fixture("shell/bin").string() + ":/usr/bin:/bin\n");
  // A single end is expected, that of the new page's helper. The old helper's end must not appear.
  EXPECT_EQ(r["ends"], Json::parse(R"([{"code":0,"signal":null}])"));
  EXPECT_TRUE(r["oldHelperGone"].get<bool>());
}

// Two runs share one data folder. The first must find nothing stored, and the second must find the
// value the first run wrote.
TEST(ShellWebview, LocalStorageSurvivesARestart) {
  const TempFolder data("vantorix-storage", web_view_run_folder());
  // *expected is false only for the first, empty entry. That entry selects the null check instead
  // of a string comparison.
  for (const char* expected : {"", "written"}) {
    PageHost host = page_script_host("storage");
    // Both hosts point at the same folder, so storage written during the first run is read back in
    // the second.
    host.data_dir = data.path().string();
    ASSERT_EQ(host.run(), 0);
    ASSERT_TRUE(host.reported);
    if (*expected) EXPECT_EQ((*host.reported)["before"], expected);
    else EXPECT_TRUE((*host.reported)["before"].is_null());
  }
}

}  // namespace
}  // namespace vantorix::testing
