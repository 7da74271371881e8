/*
 * Runs a single-window GTK and WebKitGTK application. build prepares a web context whose custom
 * scheme is served through serve_asset, and a content manager whose script messages with reply
 * become Invocations, sent either to built-in plug-in commands or to the launcher's
 * invoke_handler. run creates the window, calls the setup hook and runs the main loop until quit,
 * then tears down. Work from other threads reaches the main loop only through MainQueue:
 * AppHandle's emit and exit, plug-in channel messages and page replies are all posted there, and
 * each holds a weak pointer to Impl, so none of them keeps the application alive.
 */
#include "shell/application.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "shell/asset_server.h"
#include "shell/event_hub.h"
#include "shell/shell_plugin.h"

namespace vantorix::shell {

namespace {

// The signal detail and the handler registration in build both use this name, so the two must
// match for messages to arrive.
constexpr const char* kMessageHandler = "vantorix";

// substr clamps to the string's length, so a string shorter than the prefix simply compares
// unequal.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Work handed to the main loop from any thread, run in the order it was handed over.
class MainQueue : public std::enable_shared_from_this<MainQueue> {
 public:
  // Returns false once the queue is closed. At most one idle source is pending at any time: items
  // posted before drain runs join the same batch. The source owns a heap shared_ptr to the queue,
  // which its destroy notify deletes, so the queue outlives every pending drain.
  bool post(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    items_.push_back(std::move(fn));
    if (!scheduled_) {
      scheduled_ = true;
      g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::drain, new std::shared_ptr<MainQueue>(shared_from_this()),
                      [](gpointer p) { delete static_cast<std::shared_ptr<MainQueue>*>(p); });
    }
    return true;
  }
  // The items are destroyed after the lock is released, so destructors of captured state may call
  // post (which then returns false) without blocking on the mutex.
  void close() {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      dropped.swap(items_);
    }
  }

 private:
  // The batch is taken and scheduled_ is cleared before any item runs, so an item that posts more
  // work schedules a fresh idle pass instead of being lost.
  static gboolean drain(gpointer p) {
    auto& self = **static_cast<std::shared_ptr<MainQueue>*>(p);
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(self.mutex_);
      batch.swap(self.items_);
      self.scheduled_ = false;
    }
    for (auto& fn : batch) fn();
    return G_SOURCE_REMOVE;
  }

  std::mutex mutex_;
  std::deque<std::function<void()>> items_;
  bool scheduled_ = false;
  bool closed_ = false;
};

// One page call waiting for its answer. Answers exactly once: when nobody answered by the
// time the last copy of the call's Reply is gone, the page still gets a failure.
class PendingReply {
 public:
  // Takes its own references to the reply and the JS context; the posted answer releases them
  // after returning the value.
  PendingReply(std::shared_ptr<MainQueue> queue, WebKitScriptMessageReply* reply, JSCContext* context, std::string name)
      : queue_(std::move(queue)),
        reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))),
        name_(std::move(name)) {}
  ~PendingReply() {
    if (!answered_) answer(CommandResult::failure("command " + name_ + " ended without a reply"));
  }
  // The raw pointers are copied into the lambda because this object may be gone before the main
  // loop runs it. The lambda uses WebKit only on the main loop.
  void answer(CommandResult result) {
    answered_ = true;
    auto* reply = reply_;
    auto* context = context_;
    queue_->post([reply, context, result = std::move(result)] {
      // Success with value 3 becomes {"ok":true,"value":3}; failure "x" becomes
      // {"ok":false,"error":"x"}.
      Json envelope = Json::object();
      envelope["ok"] = result.ok;
      if (result.ok) envelope["value"] = result.value;
      else envelope["error"] = result.error;
      // Compact output, non-ASCII kept as is, and invalid UTF-8 replaced rather than thrown on.
      std::string text = envelope.dump(-1, ' ', false, Json::error_handler_t::replace);
      JSCValue* value = jsc_value_new_string(context, text.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

 private:
  std::shared_ptr<MainQueue> queue_;
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::string name_;
  // Atomic because answer and the destructor may run on different threads.
  std::atomic<bool> answered_{false};
};

Result<Unit> open_with_default_program(const std::string& address) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(address.c_str(), nullptr, &error)) return Result<Unit>::ok({});
  std::string text = "failed to open " + address + ": " + (error ? error->message : "unknown error");
  if (error) g_error_free(error);
  return Result<Unit>::err(text);
}

// Under the user's XDG data folder, one subfolder named after the identifier.
std::string default_data_dir(const std::string& identifier) {
  return std::string(g_get_user_data_dir()) + "/" + identifier;
}

}  // namespace

// Shared so that Handle and the plug-in callbacks can hold weak pointers, while GTK and WebKit
// callbacks get the raw pointer and rely on Impl living until teardown.
struct Application::Impl : std::enable_shared_from_this<Application::Impl> {
  ShellConfig config;
  ShellHooks hooks;
  // Shared with Handle and the plug-in callbacks, so it can outlive Impl; once closed, their posts
  // fail.
  std::shared_ptr<MainQueue> queue = std::make_shared<MainQueue>();
  AppHandlePtr handle;
  EventHub hub;
  std::shared_ptr<ShellPlugin> plugin;

  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  GMainLoop* loop = nullptr;
  // Set by quit; run returns it after the loop ends.
  int exit_code = 0;

  // The latest single button press on the view; start_dragging needs its button, root coordinates
  // and time.
  struct Press {
    guint button = 0;
    double x_root = 0, y_root = 0;
    guint32 time = 0;
  };
  std::optional<Press> last_press;

  // The Window that on_window_event receives: its label comes from the config and its handle is
  // the application's.
  class MainWindow : public Window {
   public:
    explicit MainWindow(Impl& impl) : impl_(impl) {}
    const std::string& label() const override { return impl_.config.window.label; }
    AppHandlePtr app_handle() const override { return impl_.handle; }

   private:
    Impl& impl_;
  } main_window{*this};

  // The queue is closed first, so that later posts fail (and Handle::exit then ends the process at
  // once) and queued work is dropped. Destroying the window also destroys the view.
  ~Impl() {
    queue->close();
    if (window) gtk_widget_destroy(window);
    if (content) g_object_unref(content);
    if (context) g_object_unref(context);
    if (loop) g_main_loop_unref(loop);
  }

  std::string origin() const { return config.scheme + "://localhost"; }

  bool is_own_uri(const char* uri) const {
    if (!uri) return false;
    std::string_view u(uri);
    std::string o = origin();
    return u == o || starts_with(u, o + "/") || starts_with(u, o + "?") || starts_with(u, o + "#");
  }

  // With no view, or before anything has loaded, the caller counts as not the own page.
  CallerInfo caller() const {
    return {config.window.label, is_own_uri(view ? webkit_web_view_get_uri(view) : nullptr)};
  }

  // Only stops the loop: teardown and the returned code follow in run.
  void quit(int code) {
    exit_code = code;
    if (loop) g_main_loop_quit(loop);
  }

  // Sends one message to the page's own interface (it listens for "vantorix:message").
  void post_to_page(const Json& message) {
    // Dropped when there is no view. ensure_ascii escapes non-ASCII, so the JSON literal is plain
    // ASCII inside the script; the result of the evaluation is not awaited.
    if (!view) return;
    std::string script = "window.dispatchEvent(new CustomEvent(\"vantorix:message\",{detail:" +
                         message.dump(-1, ' ', true, Json::error_handler_t::replace) + "}));";
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  void deliver_event(const std::string& name, const Json& payload) {
    // When hub.emit returns false, nothing is sent to the page now.
    if (!hub.emit(name, payload)) return;
    post_to_page(event_message(name, payload));
  }

  static Json event_message(const std::string& name, const Json& payload) {
    Json m = Json::object();
    m["kind"] = "event";
    m["event"] = name;
    m["payload"] = payload;
    return m;
  }

  // The hook may prevent the close; otherwise the loop ends with code 0.
  void request_close() {
    WindowEvent event(WindowEventKind::CloseRequested);
    if (hooks.on_window_event) hooks.on_window_event(main_window, event);
    if (!event.close_prevented()) quit(0);  // the only window closes: the application ends
  }

  void toggle_maximize() {
    if (!window) return;
    if (gtk_window_is_maximized(GTK_WINDOW(window))) gtk_window_unmaximize(GTK_WINDOW(window));
    else gtk_window_maximize(GTK_WINDOW(window));
  }

  // A configured open_address takes precedence over the desktop's default handler.
  Result<Unit> open_address(const std::string& address) {
    return config.open_address ? config.open_address(address) : open_with_default_program(address);
  }

  // A link or window.open that leaves the application: handed to the plug-in's open command
  // under the page's permissions.
  void open_external(const std::string& address) {
    const std::string key = "plugin:shell|open";
    // Dropped when there is no plug-in or no permission check, or when the check returns a refusal
    // (a filled optional), using the current page's caller info.
    if (!plugin || !config.check_permission || config.check_permission(key, caller())) return;
    // A refused or failed open is dropped without a diagnostic: addresses may carry tokens.
    (void)plugin->open(address);
  }

  void handle_plugin(const std::string& key, Invocation& call) {
    // Keys look like "plugin:<component>|<command>"; 7 skips "plugin:". "plugin:window|minimize"
    // gives component "window" and command "minimize"; a key without a bar gives an empty command
    // and ends in the rejection below.
    const auto bar = key.find('|');
    const std::string component = key.substr(7, bar == std::string::npos ? std::string::npos : bar - 7);
    const std::string command = bar == std::string::npos ? std::string() : key.substr(bar + 1);
    if (component == "event") {
      if (command == "listen") {
        // A std::exception thrown by these helpers reaches dispatch's catch, which rejects the
        // call with its message.
        const std::string event = require_string(call, "event");
        const auto id = require_u64(call, "handler");
        // Kept events reach the page before its listen call returns: the page has already
        // registered the handler, and may unlisten as soon as the call returns.
        for (auto& payload : hub.listen(event, id))
          queue->post([self = shared_from_this(), m = event_message(event, payload)] { self->post_to_page(m); });
        // The page gets its own handler id back as the answer.
        return call.reply.resolve(id);
      }
      if (command == "unlisten") {
        hub.unlisten(require_string(call, "event"), require_u64(call, "eventId"));
        return call.reply.resolve(nullptr);
      }
    } else if (component == "window") {
      GtkWindow* w = GTK_WINDOW(window);
      if (command == "minimize") {
        gtk_window_iconify(w);
        return call.reply.resolve(nullptr);
      }
      if (command == "toggle_maximize") {
        toggle_maximize();
        return call.reply.resolve(nullptr);
      }
      if (command == "internal_toggle_maximize") {
        if (gtk_window_get_resizable(w)) toggle_maximize();
        return call.reply.resolve(nullptr);
      }
      if (command == "close") {
        // Resolved first, so the answer is queued before the close request can end the loop.
        call.reply.resolve(nullptr);
        return request_close();
      }
      if (command == "start_dragging") {
        // last_press is never cleared, so this fails only when no press has been recorded since
        // the window opened.
        if (!last_press) return call.reply.reject("no pointer button is pressed on the window");
        gtk_window_begin_move_drag(w, static_cast<gint>(last_press->button), static_cast<gint>(last_press->x_root),
                                   static_cast<gint>(last_press->y_root), last_press->time);
        return call.reply.resolve(nullptr);
      }
    } else if (component == "shell" && plugin) {
      // When the plug-in does not handle the command, the call falls through to the rejection
      // below.
      if (plugin->handle(command, call)) return;
    }
    call.reply.reject(command_not_available_error(key));
  }

  void dispatch(Invocation& call) {
    // Taken once, so the permission check and the own-page test look at the same page.
    const CallerInfo who = caller();
    try {
      if (starts_with(call.name, "plugin:")) {
        // Without a permission check, every plug-in command is refused.
        auto refusal = config.check_permission ? config.check_permission(call.name, who)
                                               : std::optional(command_not_allowed_error(call.name));
        if (refusal) return call.reply.reject(*refusal);
        return handle_plugin(call.name, call);
      }
      // The launcher's own commands answer only the application's own page.
      if (!who.own_page) return call.reply.reject(command_not_allowed_error(call.name));
      // Also rejected when no handler is set or the handler returns false.
      if (!hooks.invoke_handler || !hooks.invoke_handler(call, handle))
        call.reply.reject(command_not_found_error(call.name));
    } catch (const std::exception& e) {
      call.reply.reject(e.what());
    }
  }

  // --- GTK and WebKit callbacks ---

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data) {
    // Returning TRUE keeps the reply open; it is answered later through PendingReply, whose
    // destructor sends a failure if nothing else did.
    auto* self = static_cast<Impl*>(data);
    // The page sends its command as JSON text, which keeps the key order of its arguments.
    char* json = jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
    // Parsing without exceptions: invalid text gives a discarded value, which is not an object and
    // so is rejected below.
    Json message = json ? Json::parse(json, nullptr, false) : Json();
    g_free(json);
    // The name is empty when the message has no string "cmd"; it appears only in the failure sent
    // when no answer was given.
    auto pending = std::make_shared<PendingReply>(self->queue, reply, jsc_value_get_context(value),
                                                  message.is_object() && message.contains("cmd") &&
                                                          message["cmd"].is_string()
                                                      ? message["cmd"].get<std::string>()
                                                      : std::string());
    Invocation call;
    call.reply = Reply([pending](CommandResult r) { pending->answer(std::move(r)); });
    if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
      call.reply.reject("invalid command message");
      return TRUE;
    }
    call.name = message["cmd"].get<std::string>();
    // Missing or null args leave call.args at its default; anything but an object is rejected.
    if (auto it = message.find("args"); it != message.end() && !it->is_null()) {
      if (!it->is_object()) {
        call.reply.reject("invalid args for command `" + call.name + "`: expected a map");
        return TRUE;
      }
      call.args = *it;
    }
    self->dispatch(call);
    return TRUE;
  }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Served synchronously: the whole body is copied into GBytes, and the stream keeps it alive
    // after the local buffer is gone.
    ServedAsset asset = serve_asset(self->config.assets, self->config.csp, webkit_uri_scheme_request_get_uri(request));
    const gsize size = asset.body.size();
    GBytes* bytes = g_bytes_new(asset.body.data(), size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(asset.status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, asset.media_type.c_str());
    // The content type must be in the header map too: once headers are set, the separately
    // set type is dropped, and module scripts and style sheets are then refused.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", asset.media_type.c_str());
    if (!asset.csp.empty()) soup_message_headers_append(headers, "Content-Security-Policy", asset.csp.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // FALSE leaves response decisions to WebKit's default.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string address = uri ? uri : "";
    // Frames never leave the application's own scheme; "about:" documents stay in its origin.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        (self->is_own_uri(uri) || address == "about:blank" || address == "about:srcdoc")) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    // Navigations that do not come from a user gesture are only blocked, never opened outside.
    if (webkit_navigation_action_is_user_gesture(action)) self->open_external(address);
    return TRUE;
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    // A committed load means a new document, which has no listeners yet.
    if (event == WEBKIT_LOAD_COMMITTED) static_cast<Impl*>(data)->hub.page_reset();
  }

  static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Double and triple presses are not recorded; FALSE lets the page still receive the press.
    if (event->type == GDK_BUTTON_PRESS) self->last_press = Press{event->button, event->x_root, event->y_root, event->time};
    return FALSE;
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<Impl*>(data)->request_close();
    // TRUE stops GTK from destroying the window; request_close decides whether the loop ends.
    return TRUE;  // the window is only ever closed by ending the application
  }

  void create_window() {
    const WindowConfig& wc = config.window;
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* w = GTK_WINDOW(window);
    gtk_window_set_title(w, wc.title.c_str());
    gtk_window_set_default_size(w, wc.width, wc.height);
    gtk_window_set_resizable(w, wc.resizable);
    if (wc.center) gtk_window_set_position(w, GTK_WIN_POS_CENTER);
    if (!wc.decorations) {
      // Client-side decorations with an empty title bar: no system frame, but the window
      // keeps its shadow and its resize edges.
      GtkWidget* bar = gtk_event_box_new();
      gtk_widget_set_size_request(bar, -1, 0);
      gtk_widget_set_no_show_all(bar, TRUE);
      gtk_window_set_titlebar(w, bar);
    }
    // The icon is set only when the buffer is exactly size × size × 4 bytes of 8-bit RGBA: a size
    // of 32 needs 4096 bytes, with a row stride of 128.
    if (config.icon_size > 0 &&
        config.icon_rgba.size() == static_cast<std::size_t>(config.icon_size) * config.icon_size * 4) {
      GBytes* bytes = g_bytes_new(config.icon_rgba.data(), config.icon_rgba.size());
      GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, config.icon_size,
                                                  config.icon_size, config.icon_size * 4);
      g_bytes_unref(bytes);
      gtk_window_set_icon(w, icon);
      g_object_unref(icon);
    }

    WebKitSettings* settings = webkit_settings_new();
#ifdef VANTORIX_DEVTOOLS
    webkit_settings_set_enable_developer_extras(settings, TRUE);
#else
    webkit_settings_set_enable_developer_extras(settings, FALSE);
#endif
    // Scripts cannot open windows without a user gesture, which keeps window.open in the
    // decide-policy path above.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // Uses the context and the content manager from build, so the scheme handler and the message
    // handler apply to this view.
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                        "settings", settings, nullptr));
    g_object_unref(settings);
    // The minimum size is the page's: the window cannot become smaller than its content
    // (geometry hints would count the client-side frame in).
    gtk_widget_set_size_request(GTK_WIDGET(view), wc.min_width > 0 ? wc.min_width : -1,
                                wc.min_height > 0 ? wc.min_height : -1);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), this);
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);

    gtk_widget_show_all(window);
    gtk_widget_grab_focus(GTK_WIDGET(view));
    const std::string start = origin() + "/" + (wc.page.empty() || wc.page == "index.html" ? "" : wc.page);
    webkit_web_view_load_uri(view, start.c_str());
  }

  void teardown() {
    // The plug-in shuts down before the window goes away.
    if (plugin) plugin->shutdown();
    if (window) {
      gtk_widget_destroy(window);
      // Both are cleared so that ~Impl does not destroy the window again and post_to_page and
      // caller see no view.
      window = nullptr;
      view = nullptr;
    }
  }
};

namespace {

// Holds Impl weakly, so a handle kept elsewhere neither keeps the application alive nor touches it
// after it is gone; its work runs on the main loop.
class Handle : public AppHandle {
 public:
  Handle(std::weak_ptr<Application::Impl> impl, std::shared_ptr<MainQueue> queue)
      : impl_(std::move(impl)), queue_(std::move(queue)) {}

  void emit(const std::string& event, const Json& payload) override {
    queue_->post([impl = impl_, event, payload] {
      if (auto self = impl.lock()) self->deliver_event(event, payload);
    });
  }

  void exit(int code) override {
    bool posted = queue_->post([impl = impl_, code] {
      if (auto self = impl.lock()) self->quit(code);
    });
    // post fails only after the queue has closed in ~Impl; the process then flushes stdio and
    // exits at once, with no destructors or atexit handlers run.
    if (!posted) {
      std::fflush(nullptr);
      std::_Exit(code);
    }
  }

 private:
  std::weak_ptr<Application::Impl> impl_;
  std::shared_ptr<MainQueue> queue_;
};

}  // namespace

Application::Application(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Application::~Application() = default;

Result<std::unique_ptr<Application>> Application::build(ShellConfig config, ShellHooks hooks) {
  using R = Result<std::unique_ptr<Application>>;
  // GTK must be initialised before any widget or WebKit object is created.
  if (!gtk_init_check(nullptr, nullptr)) return R::err("cannot open a display");
  if (config.scheme.empty()) return R::err("no scheme for the application's pages");

  auto impl = std::make_shared<Impl>();
  impl->config = std::move(config);
  impl->hooks = std::move(hooks);
  // The handle holds the new Impl only weakly.
  impl->handle = std::make_shared<Handle>(impl, impl->queue);

  // Without a data_dir, data and cache go to the XDG data and cache folders under the identifier;
  // with one, the cache lives in its "cache" subfolder.
  const std::string data_dir =
      impl->config.data_dir.empty() ? default_data_dir(impl->config.identifier) : impl->config.data_dir;
  const std::string cache_dir = impl->config.data_dir.empty()
                                    ? std::string(g_get_user_cache_dir()) + "/" + impl->config.identifier
                                    : impl->config.data_dir + "/cache";
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                                                   "base-cache-directory", cache_dir.c_str(), nullptr);
  impl->context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // Registered with the raw Impl pointer; the context itself is released in ~Impl.
  webkit_web_context_register_uri_scheme(impl->context, impl->config.scheme.c_str(), &Impl::on_scheme_request,
                                         impl.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->context);
  // Marked secure and CORS-enabled so that pages from the scheme may use secure-context features
  // and cross-origin requests.
  webkit_security_manager_register_uri_scheme_as_secure(security, impl->config.scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, impl->config.scheme.c_str());

  impl->content = webkit_user_content_manager_new();
  // Connected before registration, with the detail matching kMessageHandler, so that no message
  // arrives unhandled.
  g_signal_connect(impl->content, (std::string("script-message-with-reply-received::") + kMessageHandler).c_str(),
                   G_CALLBACK(&Impl::on_message), impl.get());
  webkit_user_content_manager_register_script_message_handler_with_reply(impl->content, kMessageHandler, nullptr);

  impl->loop = g_main_loop_new(nullptr, FALSE);
  return R::ok(std::unique_ptr<Application>(new Application(std::move(impl))));
}

int Application::run() {
  // The window exists before setup runs, so setup can use gtk_window() and web_view().
  impl_->create_window();
  if (impl_->hooks.setup) {
    auto ready = impl_->hooks.setup(*this);
    if (!ready) {
      std::fprintf(stderr, "error while setting up the application: %s\n", ready.error().c_str());
      impl_->teardown();
      // A failed setup tears down without ever running the loop.
      return 101;
    }
  }
  g_main_loop_run(impl_->loop);
  impl_->teardown();
  return impl_->exit_code;
}

AppHandlePtr Application::handle() const { return impl_->handle; }

Result<Unit> Application::register_shell_plugin() {
  // A second call keeps the existing plug-in.
  if (impl_->plugin) return Result<Unit>::ok({});
  std::weak_ptr<Impl> weak = impl_;
  auto queue = impl_->queue;
  impl_->plugin = std::make_shared<ShellPlugin>(
      impl_->config.match_command, impl_->config.open_allowed,
      [weak, queue](std::uint64_t channel, Json message) {
        // Channel messages reach the page as {"kind":"channel","id":<channel>,"message":...},
        // posted from any thread; they are dropped once Impl is gone.
        queue->post([weak, channel, message = std::move(message)] {
          if (auto self = weak.lock()) {
            Json m = Json::object();
            m["kind"] = "channel";
            m["id"] = channel;
            m["message"] = message;
            self->post_to_page(m);
          }
        });
      },
      [weak](const std::string& address) {
        auto self = weak.lock();
        // Once Impl is gone, opening fails with an error instead of touching freed state.
        return self ? self->open_address(address) : Result<Unit>::err("the application has ended");
      });
  return Result<Unit>::ok({});
}

// Null before create_window and after teardown.
GtkWindow* Application::gtk_window() const { return impl_->window ? GTK_WINDOW(impl_->window) : nullptr; }
WebKitWebView* Application::web_view() const { return impl_->view; }

}  // namespace vantorix::shell
