/*
 * Runs the application in one GTK window holding a WebKit web view, and supplies the operations
 * the engine base leaves to the backend. Application::build checks the display and the scheme,
 * creates the Impl with its MainQueue, then the web context with the application's scheme handler
 * and the script message handler. run installs the end-request sources, shows the window, runs the
 * set-up hook and the main loop, and then tears down. Page messages enter through on_message and
 * go to the engine base, and their answers return to the main loop through the MainQueue.
 * MainQueue carries work from any thread onto the main loop in two lanes: ordinary work at default
 * priority, and helper output one item per idle turn.
 */
#include "shell/gtk/application.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "shell/asset_server.h"
#include "shell/engine_base.h"

namespace vantorix::shell::gtk {

namespace {

constexpr const char* kMessageHandler = "vantorix";

// Work handed to the main loop from any thread, run in the order it was handed over.
class MainQueue : public LoopQueue, public std::enable_shared_from_this<MainQueue> {
 public:
  // The check and the push happen under one lock, so close cannot slip in between them; once the
  // queue is closed, fn is refused and destroyed on return.
  bool post(std::function<void()> fn) override {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    push(std::move(fn));
    return true;
  }
  // Runs `fn` at once when called on the loop's thread with nothing waiting or running before
  // it, so that it overtakes nothing; otherwise queues it as `post` does.
  bool run_or_post(std::function<void()> fn) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      // Running fn directly keeps the order only when nothing is queued, no batch is running (a
      // drain may be mid-batch, and a nested loop may call here) and the caller owns the default
      // context, that is, runs on the loop's thread.
      if (!items_.empty() || draining_ > 0 || !g_main_context_is_owner(g_main_context_default())) {
        push(std::move(fn));
        return true;
      }
    }
    // Called outside the lock, so fn may post again without deadlocking on the non-recursive
    // mutex.
    fn();
    return true;
  }
  // One item a turn from a source of its own, below redraw (GDK_PRIORITY_REDRAW).
  bool post_output(std::function<void()> fn) override {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    output_.push_back(std::move(fn));
    // Output has its own idle source at G_PRIORITY_DEFAULT_IDLE, below the default-priority drain
    // used by post, and at most one such source is pending; the source holds a shared pointer to
    // the queue, which the destroy notify frees.
    if (!output_scheduled_) {
      output_scheduled_ = true;
      g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, &MainQueue::drain_output,
                      new std::shared_ptr<MainQueue>(shared_from_this()),
                      [](gpointer p) { delete static_cast<std::shared_ptr<MainQueue>*>(p); });
    }
    return true;
  }
  bool post_output_after(std::chrono::milliseconds delay, std::function<void()> fn) override {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
    }
    struct Later {
      std::shared_ptr<MainQueue> queue;
      std::function<void()> fn;
    };
    // The timer is not tracked, so close does not cancel it; when it fires, its post_output
    // refuses the work if the queue is closed by then. Because the item joins the output lane, it
    // still runs behind earlier output.
    g_timeout_add_full(
        G_PRIORITY_DEFAULT_IDLE, static_cast<guint>(delay.count()),
        [](gpointer p) {
          auto* later = static_cast<Later*>(p);
          later->queue->post_output(std::move(later->fn));
          return G_SOURCE_REMOVE;
        },
        new Later{shared_from_this(), std::move(fn)}, [](gpointer p) { delete static_cast<Later*>(p); });
    return true;
  }
  // Queued work is swapped out under the lock and destroyed only after the lock is released, so
  // destructors of captured objects run without the mutex held; a destructor that posts here then
  // gets false instead of deadlocking.
  void close() {
    std::deque<std::function<void()>> dropped, dropped_output;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      dropped.swap(items_);
      dropped_output.swap(output_);
    }
  }

 private:
  // Called with the mutex held. One idle source drains every item posted before it runs, so
  // scheduled_ keeps one source pending at most.
  void push(std::function<void()> fn) {
    items_.push_back(std::move(fn));
    if (!scheduled_) {
      scheduled_ = true;
      g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::drain, new std::shared_ptr<MainQueue>(shared_from_this()),
                      [](gpointer p) { delete static_cast<std::shared_ptr<MainQueue>*>(p); });
    }
  }

  // Takes the whole batch and clears scheduled_ before running it, so work posted during the batch
  // schedules a new source and runs after this batch. draining_ tells run_or_post that a batch is
  // running, even when a nested main loop inside one item starts another drain.
  static gboolean drain(gpointer p) {
    auto& self = **static_cast<std::shared_ptr<MainQueue>*>(p);
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(self.mutex_);
      batch.swap(self.items_);
      self.scheduled_ = false;
      ++self.draining_;
    }
    for (auto& fn : batch) fn();
    std::lock_guard lock(self.mutex_);
    --self.draining_;
    return G_SOURCE_REMOVE;
  }

  // Runs one output item per turn and keeps the source while it runs, so the loop handles input
  // and redraw between items. The source removes itself only when it finds the queue empty, and it
  // clears output_scheduled_ under the same lock that post_output checks.
  static gboolean drain_output(gpointer p) {
    auto& self = **static_cast<std::shared_ptr<MainQueue>*>(p);
    std::function<void()> fn;
    {
      std::lock_guard lock(self.mutex_);
      if (self.output_.empty()) {
        self.output_scheduled_ = false;
        return G_SOURCE_REMOVE;
      }
      fn = std::move(self.output_.front());
      self.output_.pop_front();
    }
    fn();
    return G_SOURCE_CONTINUE;
  }

  std::mutex mutex_;
  std::deque<std::function<void()>> items_;
  std::deque<std::function<void()>> output_;
  bool output_scheduled_ = false;
  bool scheduled_ = false;
  int draining_ = 0;  // batches running on the loop (a nested loop may start another)
  bool closed_ = false;
};

// GLib's message is copied into the text before the error is freed; a failure that leaves no
// GError reads "unknown error".
Result<Unit> launch_default_program(const std::string& address) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(address.c_str(), nullptr, &error)) return Result<Unit>::ok({});
  std::string text = "failed to open " + address + ": " + (error ? error->message : "unknown error");
  if (error) g_error_free(error);
  return Result<Unit>::err(text);
}

// With an XDG data directory of ~/.local/share and identifier app, the result is
// ~/.local/share/app.
std::string default_data_dir(const std::string& identifier) {
  return std::string(g_get_user_data_dir()) + "/" + identifier;
}

}  // namespace

// Holds the GTK and WebKit objects it owns and releases them in its destructor; every callback
// receives the raw Impl pointer as user data.
struct Application::Impl : EngineBase {
  std::shared_ptr<MainQueue> queue;
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  GMainLoop* loop = nullptr;
  int exit_code = 0;

  // A button press on the view in root coordinates, with its event time, as
  // gtk_window_begin_move_drag needs them.
  struct Press {
    guint button = 0;
    double x_root = 0, y_root = 0;
    guint32 time = 0;
  };
  std::optional<Press> last_press;

  Impl(ShellConfig config, ShellHooks hooks, std::shared_ptr<MainQueue> q)
      : EngineBase(std::move(config), std::move(hooks), q), queue(std::move(q)) {}

  // The queue is closed first: pending work is dropped and later posts from any thread return
  // false, so Handle::exit then ends the process directly.
  ~Impl() override {
    queue->close();
    if (window) gtk_widget_destroy(window);
    if (content) g_object_unref(content);
    if (context) g_object_unref(context);
    if (loop) g_main_loop_unref(loop);
  }

  using EngineBase::attach_handle;
  using EngineBase::config;
  using EngineBase::run_setup;

  // --- what the engine base asks of the backend ---

  std::string page_address() const override {
    // webkit_web_view_get_uri may give null when no document is loaded; that becomes the empty
    // string.
    const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
    return uri ? uri : "";
  }

  void run_script(const std::string& script, std::shared_ptr<void> keep) override {
    if (!view) return;
    // With no keep, no finish callback is passed. With one, a heap copy of it rides as user data
    // and is deleted in the finish callback, which releases keep only after the script has run.
    if (!keep) {
      webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
      return;
    }
    // The finish callback runs once the page has run the script, also when it failed.
    webkit_web_view_evaluate_javascript(
        view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject*, GAsyncResult*, gpointer held) { delete static_cast<std::shared_ptr<void>*>(held); },
        new std::shared_ptr<void>(std::move(keep)));
  }

  // Stores the code that run returns once g_main_loop_run comes back.
  void quit(int code) override {
    exit_code = code;
    if (loop) g_main_loop_quit(loop);
  }

  void minimize() override { gtk_window_iconify(GTK_WINDOW(window)); }

  void toggle_maximize() override {
    if (!window) return;
    if (gtk_window_is_maximized(GTK_WINDOW(window))) gtk_window_unmaximize(GTK_WINDOW(window));
    else gtk_window_maximize(GTK_WINDOW(window));
  }

  bool resizable() const override { return gtk_window_get_resizable(GTK_WINDOW(window)); }

  // Uses the press that on_button_press recorded. last_press is never cleared, so a later drag
  // reuses the last recorded press.
  bool begin_move_drag() override {
    if (!last_press) return false;
    gtk_window_begin_move_drag(GTK_WINDOW(window), static_cast<gint>(last_press->button),
                               static_cast<gint>(last_press->x_root), static_cast<gint>(last_press->y_root),
                               last_press->time);
    return true;
  }

  Result<Unit> open_with_default_program(const std::string& address) override {
    return launch_default_program(address);
  }

  // --- GTK and WebKit callbacks ---

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // The page may send a string (its JSON text) or another value, which is serialised to JSON; a
    // null result becomes empty text, which receive_message rejects as an invalid command message.
    char* json = jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
    const std::string text = json ? json : "";
    g_free(json);
    // Held until the answer is handed back on the main loop.
    WebKitScriptMessageReply* held = webkit_script_message_reply_ref(reply);
    // The JS context is referenced as well, because the answer string is created in it, possibly
    // long after this callback returns.
    JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    self->receive_message(text, [queue = self->queue, held, context](std::string envelope) {
      // The answer can come from any thread. run_or_post returns it at once when already on the
      // loop with nothing queued; otherwise it goes after the queued work.
      queue->run_or_post([held, context, envelope = std::move(envelope)] {
        JSCValue* answer = jsc_value_new_string(context, envelope.c_str());
        webkit_script_message_reply_return_value(held, answer);
        g_object_unref(answer);
        webkit_script_message_reply_unref(held);
        g_object_unref(context);
      });
    });
    // TRUE: the message is taken, and its reply is completed later through held.
    return TRUE;
  }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // A path the reply store still holds is served once and removed from the store; any other
    // request is served as an asset.
    if (auto reply = self->take_reply(webkit_uri_scheme_request_get_path(request))) {
      // The reply's own bytes, read by the engine in pieces; freed with the stream.
      auto* text = new std::string(std::move(*reply));
      // The bytes use the string's buffer without a copy; the heap string is deleted when the last
      // reference to the bytes goes.
      GBytes* bytes =
          g_bytes_new_with_free_func(text->data(), text->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, text);
      GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
      // The size is read before the local reference is dropped; the stream keeps the bytes alive.
      const auto size = static_cast<gint64>(g_bytes_get_size(bytes));
      g_bytes_unref(bytes);
      WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
      g_object_unref(stream);
      webkit_uri_scheme_response_set_content_type(response, "application/json");
      webkit_uri_scheme_request_finish_with_response(request, response);
      g_object_unref(response);
      return;
    }
    // serve_asset turns the full request URI into a body, a status, a media type and a CSP.
    ServedAsset asset =
        serve_asset(self->config().assets, self->config().csp, webkit_uri_scheme_request_get_uri(request));
    const gsize size = asset.body.size();
    // g_bytes_new copies the body, because asset ends with this function while the engine still
    // reads the stream.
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

  // Response decisions get the default handling (FALSE). A navigation action goes ahead only when
  // keeps_navigation allows its address. New-window requests and refused navigations are ignored,
  // and when the user caused them, the address goes to open_external, which opens it only if the
  // permission check raises no refusal.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string address = uri ? uri : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && self->keeps_navigation(address)) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    if (webkit_navigation_action_is_user_gesture(action)) self->open_external(address);
    return TRUE;
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    // Each commit is a new document, so the old page's listeners, kept replies and unsent helper
    // output are dropped.
    if (event == WEBKIT_LOAD_COMMITTED) static_cast<Impl*>(data)->page_committed();
  }

  static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Only single presses are recorded; double and triple press events leave the last single press
    // in place.
    if (event->type == GDK_BUTTON_PRESS) self->last_press = Press{event->button, event->x_root, event->y_root, event->time};
    return FALSE;
  }

  // request_close lets the window-event hook prevent the close, and otherwise ends the loop with
  // code 0.
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<Impl*>(data)->request_close();
    return TRUE;  // the window is only ever closed by ending the application
  }

  // A request to end the process, turned into a close request (see EndRequestsAsClose).
  static gboolean on_end_request(gpointer data) {
    static_cast<Impl*>(data)->request_close();
    // G_SOURCE_CONTINUE keeps the signal source, so every later signal also becomes a close
    // request.
    return G_SOURCE_CONTINUE;
  }

  // Needs context and content from build, because the view is created with them.
  void create_window() {
    const WindowConfig& wc = config().window;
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
    const int icon_size = config().icon_size;
    const auto& icon_rgba = config().icon_rgba;
    // The icon is set only when the RGBA data fits the size exactly: for icon_size 32 that is 32 *
    // 32 * 4 = 4096 bytes. Any other length sets no icon.
    if (icon_size > 0 && icon_rgba.size() == static_cast<std::size_t>(icon_size) * icon_size * 4) {
      GBytes* bytes = g_bytes_new(icon_rgba.data(), icon_rgba.size());
      GdkPixbuf* icon =
          gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon_size, icon_size, icon_size * 4);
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
    // Page scripts cannot open new windows on their own.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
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

  // The plug-in is shut down before the window goes. window and view are cleared, so the
  // destructor does not destroy them again, and page_address, run_script and toggle_maximize find
  // no view or window.
  void teardown() {
    shutdown_plugin();
    if (window) {
      gtk_widget_destroy(window);
      window = nullptr;
      view = nullptr;
    }
  }
};

Application::Application(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Application::~Application() = default;

Result<std::unique_ptr<Application>> Application::build(ShellConfig config, ShellHooks hooks) {
  using R = Result<std::unique_ptr<Application>>;
  // gtk_init_check fails without a display. The scheme must be non-empty, because the origin and
  // the scheme handler are built from it.
  if (!gtk_init_check(nullptr, nullptr)) return R::err("cannot open a display");
  if (config.scheme.empty()) return R::err("no scheme for the application's pages");

  auto impl = std::make_shared<Impl>(std::move(config), std::move(hooks), std::make_shared<MainQueue>());
  // attach_handle uses weak_from_this, so it can run only now that impl is owned by a shared
  // pointer.
  impl->attach_handle();
  const ShellConfig& c = impl->config();

  // Without data_dir, data and cache go under the user's XDG data and cache directories, named by
  // identifier; with a data_dir, the cache goes in its cache subdirectory.
  const std::string data_dir = c.data_dir.empty() ? default_data_dir(c.identifier) : c.data_dir;
  const std::string cache_dir = c.data_dir.empty() ? std::string(g_get_user_cache_dir()) + "/" + c.identifier
                                                   : c.data_dir + "/cache";
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                                                   "base-cache-directory", cache_dir.c_str(), nullptr);
  impl->context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // The handler gets the raw impl; impl owns the context and releases it in its destructor.
  webkit_web_context_register_uri_scheme(impl->context, c.scheme.c_str(), &Impl::on_scheme_request, impl.get(),
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->context);
  // Marked secure and CORS-enabled, so the scheme's pages count as a secure context and can fetch
  // from the scheme, which is how kept replies are read.
  webkit_security_manager_register_uri_scheme_as_secure(security, c.scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, c.scheme.c_str());

  impl->content = webkit_user_content_manager_new();
  // The detailed signal name carries the handler's name, so only messages to this handler reach
  // on_message; the signal is connected before the handler is registered.
  g_signal_connect(impl->content, (std::string("script-message-with-reply-received::") + kMessageHandler).c_str(),
                   G_CALLBACK(&Impl::on_message), impl.get());
  webkit_user_content_manager_register_script_message_handler_with_reply(impl->content, kMessageHandler, nullptr);

  impl->loop = g_main_loop_new(nullptr, FALSE);
  return R::ok(std::unique_ptr<Application>(new Application(std::move(impl))));
}

namespace {

// While the application runs, a request to end the process (SIGTERM from a logout or `kill`,
// SIGINT from the terminal, SIGHUP when the terminal goes) reaches the window-event listener
// as a close request on the main loop, never inside a signal handler; later ones too, so
// that none of them ends the process halfway through its shutdown. A signal the process was
// started ignoring (SIGHUP under nohup) stays ignored.
class EndRequestsAsClose {
 public:
  explicit EndRequestsAsClose(Application::Impl* impl) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
      struct sigaction current {};
      if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
      // g_unix_signal_add delivers the signal as a source on the default main context, so
      // request_close runs on the loop's thread.
      sources_.push_back(g_unix_signal_add(sig, &Application::Impl::on_end_request, impl));
    }
  }
  // Removed when run returns, so a later signal no longer calls request_close on the Impl.
  ~EndRequestsAsClose() {
    for (guint source : sources_) g_source_remove(source);
  }
  EndRequestsAsClose(const EndRequestsAsClose&) = delete;
  EndRequestsAsClose& operator=(const EndRequestsAsClose&) = delete;

 private:
  std::vector<guint> sources_;
};

}  // namespace

// The signal sources are installed before the window and live until run returns. A failed set-up
// tears down and returns 101 without running the loop; otherwise run returns the code that quit
// stored.
int Application::run() {
  EndRequestsAsClose end_requests(impl_.get());
  impl_->create_window();
  if (!impl_->run_setup(*this)) {
    impl_->teardown();
    return 101;
  }
  g_main_loop_run(impl_->loop);
  impl_->teardown();
  return impl_->exit_code;
}

AppHandlePtr Application::handle() const { return impl_->handle(); }

Result<Unit> Application::register_shell_plugin() { return impl_->register_shell_plugin(); }

// Null after teardown.
GtkWindow* Application::gtk_window() const { return impl_->window ? GTK_WINDOW(impl_->window) : nullptr; }
WebKitWebView* Application::web_view() const { return impl_->view; }

}  // namespace vantorix::shell::gtk
