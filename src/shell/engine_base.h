#pragma once
// The engine-neutral half of the application shell: the page's commands (permission check,
// events, window commands, shell plug-in), the events kept for the page, the application
// handle and the window's close request. One backend per web engine derives from it and
// supplies the few things only the engine and its toolkit can do.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"
#include "shell/app_handle.h"
#include "shell/application.h"
#include "shell/command.h"
#include "shell/event_hub.h"
#include "shell/reply_store.h"
#include "shell/shell_config.h"
#include "shell/shell_plugin.h"

namespace vantorix::shell {

// Work handed to the event loop's thread from any thread, run in the order it was handed over.
class LoopQueue {
 public:
  virtual ~LoopQueue() = default;
  // False once the loop is gone; `fn` is then dropped.
  virtual bool post(std::function<void()> fn) = 0;
  // For helper output: run in the order handed over among themselves, but behind the loop's
  // input, redraw and everything `post` hands over, so that a flood cannot hold those back.
  virtual bool post_output(std::function<void()> fn) { return post(std::move(fn)); }
  // The same once `delay` has passed.
  virtual bool post_output_after(std::chrono::milliseconds delay, std::function<void()> fn) {
    (void)delay;
    return post_output(std::move(fn));
  }
  // The loop's clock.
  virtual std::chrono::steady_clock::time_point now() const { return std::chrono::steady_clock::now(); }
};

class EngineBase : public std::enable_shared_from_this<EngineBase> {
 public:
  // The page runs scripts one after the other, a command's answer too. Helper output therefore
  // reaches it in scripts small enough for the web view to carry in its channel's own buffer
  // (a larger one goes through memory mapped for it alone, which costs milliseconds on a busy
  // machine), and only two of them are on their way at once: an answer waits behind little.
  // A longer message goes in parts ("part" messages of its JSON text) that the page joins.
  static constexpr std::size_t kOutputScriptBytes = 3000;
  static constexpr int kOutputScriptsOnTheirWay = 2;
  // While the page sends commands (one came within kCommandsRecent), a command's answer goes
  // first: output goes one script at a time, a new one at most every kOutputSpacing, so that
  // most answers find no output before them in the web process, and the output still flows.
  static constexpr std::chrono::milliseconds kCommandsRecent{100};
  static constexpr std::chrono::milliseconds kOutputSpacing{2};

  EngineBase(ShellConfig config, ShellHooks hooks, std::shared_ptr<LoopQueue> queue);
  virtual ~EngineBase() = default;
  EngineBase(const EngineBase&) = delete;
  EngineBase& operator=(const EngineBase&) = delete;

  AppHandlePtr handle() const { return handle_; }
  Result<Unit> register_shell_plugin();

 protected:
  const ShellConfig& config() const { return config_; }
  // Creates the application handle; once the engine is owned by a shared pointer.
  void attach_handle();
  // Runs the set-up hook; false (after the diagnostic) when it fails and start-up ends.
  bool run_setup(Application& app);
  // A message from the page's message handler, as JSON text. `answer` gets the reply's
  // envelope exactly once, from any thread, even when nobody answers the command.
  void receive_message(const std::string& text, std::function<void(std::string envelope)> answer);
  // A large reply the page fetches from the application's scheme at `path`, handed out once.
  std::optional<std::string> take_reply(std::string_view path) { return replies_->take(path); }
  // Whether a frame may navigate to `address`; the others are refused.
  bool keeps_navigation(const std::string& address) const;
  // A refused navigation the user asked for: handed to the plug-in's open command under the
  // page's permissions.
  void open_external(const std::string& address);
  // A new document is committed: the old page's listeners, kept replies, relays and helpers
  // are gone, and so is the output of its helpers that has not been sent.
  void page_committed();
  // A spawned helper's message for the page's channel (the plug-in's output, on the loop's
  // thread): queued behind the output before it and sent in scripts of at most
  // kOutputScriptBytes, kOutputScriptsOnTheirWay at a time (one, spaced out, while the page
  // sends commands). `delivery` is released once the page has run the message's last script,
  // or once the message is dropped because `document`, the page that opened the channel, has
  // ended.
  void send_output(std::uint64_t channel, const Json& message, std::shared_ptr<void> delivery,
                   std::shared_ptr<const Document> document = nullptr);
  // The window's close button (or the page's close command).
  void request_close();
  void shutdown_plugin();
  std::string origin() const { return config_.scheme + "://localhost"; }

  // --- what the backend does, on the event loop's thread ---
  // The address of the document the web view shows; empty when there is none.
  virtual std::string page_address() const = 0;
  // Runs a script in the page; nothing when there is no page. `keep` is held until the page
  // has run the script (or it could not run).
  virtual void run_script(const std::string& script, std::shared_ptr<void> keep) = 0;
  // Ends the event loop with `code`.
  virtual void quit(int code) = 0;
  virtual void minimize() = 0;
  virtual void toggle_maximize() = 0;
  virtual bool resizable() const = 0;
  // Moves the window with the pointer button last pressed on it; false when there is none.
  virtual bool begin_move_drag() = 0;
  virtual Result<Unit> open_with_default_program(const std::string& address) = 0;

 private:
  class Handle;
  class MainWindow : public Window {
   public:
    explicit MainWindow(EngineBase& engine) : engine_(engine) {}
    const std::string& label() const override { return engine_.config_.window.label; }
    AppHandlePtr app_handle() const override { return engine_.handle_; }

   private:
    EngineBase& engine_;
  };

  bool is_own_uri(std::string_view uri) const;
  CallerInfo caller() const;
  void post_to_page(const Json& message, std::shared_ptr<void> keep = {});
  void deliver_event(const std::string& name, const Json& payload);
  void send_waiting_output();
  Result<Unit> open_address(const std::string& address);
  void handle_plugin(const std::string& key, Invocation& call);
  void dispatch(Invocation& call);

  ShellConfig config_;
  ShellHooks hooks_;
  std::shared_ptr<LoopQueue> queue_;
  AppHandlePtr handle_;
  EventHub hub_;
  std::shared_ptr<ReplyStore> replies_ = std::make_shared<ReplyStore>();
  std::shared_ptr<Document> document_ = std::make_shared<Document>();  // the page's, on the loop's thread
  std::shared_ptr<ShellPlugin> plugin_;
  struct OutputScript {
    std::string script;
    std::shared_ptr<void> delivery;  // on the last script of a message
    std::shared_ptr<const Document> document;  // that opened the channel
  };
  std::deque<OutputScript> output_waiting_;
  int output_on_their_way_ = 0;
  std::chrono::steady_clock::time_point last_command_{};       // received from the page
  std::chrono::steady_clock::time_point last_output_script_{};  // handed to the page
  bool output_retry_due_ = false;  // a later attempt to send the waiting output is posted
  MainWindow main_window_{*this};
};

}  // namespace vantorix::shell
