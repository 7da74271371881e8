#include "shell/engine_base.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace vantorix::shell {

namespace {

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Counts what the serialiser writes, so that the text can be made in a string of the right
// size: a large reply is then held twice at most, never while a growing string is copied.
struct CountingOutput : nlohmann::detail::output_adapter_protocol<char> {
  std::size_t length = 0;
  void write_character(char) override { ++length; }
  void write_characters(const char*, std::size_t n) override { length += n; }
};

// Compact JSON text, invalid UTF-8 replaced, as Json::dump writes it.
std::string compact_text(const Json& value) {
  using Serializer = nlohmann::detail::serializer<Json>;
  auto counter = std::make_shared<CountingOutput>();
  Serializer(counter, ' ', Json::error_handler_t::replace).dump(value, false, false, 0);
  std::string out;
  out.reserve(counter->length);
  Serializer(nlohmann::detail::output_adapter<char>(out), ' ', Json::error_handler_t::replace)
      .dump(value, false, false, 0);
  return out;
}

// One page call waiting for its answer. Answers exactly once: when nobody answered by the
// time the last copy of the call's Reply is gone, the page still gets a failure.
class PendingReply {
 public:
  PendingReply(std::function<void(std::string)> deliver, std::string name, std::shared_ptr<ReplyStore> replies)
      : deliver_(std::move(deliver)), name_(std::move(name)), replies_(std::move(replies)),
        document_(replies_->document()) {}
  ~PendingReply() {
    if (!answered_) answer(CommandResult::failure("command " + name_ + " ended without a reply"));
  }
  void answer(CommandResult result) {
    answered_ = true;
    std::string text;
    {
      Json envelope = Json::object();
      envelope["ok"] = result.ok;
      if (result.ok) envelope["value"] = std::move(result.value);
      else envelope["error"] = std::move(result.error);
      text = compact_text(envelope);
    }
    if (text.size() > ReplyStore::kInlineLimit) text = replies_->keep(std::move(text), document_);
    deliver_(std::move(text));
  }

 private:
  std::function<void(std::string)> deliver_;
  std::string name_;
  std::shared_ptr<ReplyStore> replies_;
  std::uint64_t document_;  // of the page that sent the command
  std::atomic<bool> answered_{false};
};

std::string message_script(const Json& message) {
  return "window.dispatchEvent(new CustomEvent(\"vantorix:message\",{detail:" +
         message.dump(-1, ' ', true, Json::error_handler_t::replace) + "}));";
}

// Where the next part of `text` (from `from`) ends: at most `budget` bytes once written as a
// JSON string, where a quote or a backslash takes two. The text is ASCII (written escaped).
std::size_t part_end(const std::string& text, std::size_t from, std::size_t budget) {
  std::size_t used = 0, at = from;
  for (; at < text.size(); ++at) {
    const std::size_t size = text[at] == '"' || text[at] == '\\' ? 2 : 1;
    if (used + size > budget) break;
    used += size;
  }
  return at;
}

Json event_message(const std::string& name, const Json& payload) {
  Json m = Json::object();
  m["kind"] = "event";
  m["event"] = name;
  m["payload"] = payload;
  return m;
}

}  // namespace

class EngineBase::Handle : public AppHandle {
 public:
  Handle(std::weak_ptr<EngineBase> engine, std::shared_ptr<LoopQueue> queue)
      : engine_(std::move(engine)), queue_(std::move(queue)) {}

  void emit(const std::string& event, const Json& payload) override {
    queue_->post([engine = engine_, event, payload] {
      if (auto self = engine.lock()) self->deliver_event(event, payload);
    });
  }

  void exit(int code) override {
    bool posted = queue_->post([engine = engine_, code] {
      if (auto self = engine.lock()) self->quit(code);
    });
    if (!posted) {
      std::fflush(nullptr);
      std::_Exit(code);
    }
  }

 private:
  std::weak_ptr<EngineBase> engine_;
  std::shared_ptr<LoopQueue> queue_;
};

EngineBase::EngineBase(ShellConfig config, ShellHooks hooks, std::shared_ptr<LoopQueue> queue)
    : config_(std::move(config)), hooks_(std::move(hooks)), queue_(std::move(queue)) {}

void EngineBase::attach_handle() { handle_ = std::make_shared<Handle>(weak_from_this(), queue_); }

bool EngineBase::run_setup(Application& app) {
  if (!hooks_.setup) return true;
  auto ready = hooks_.setup(app);
  if (ready) return true;
  std::fprintf(stderr, "error while setting up the application: %s\n", ready.error().c_str());
  return false;
}

bool EngineBase::is_own_uri(std::string_view u) const {
  std::string o = origin();
  return u == o || starts_with(u, o + "/") || starts_with(u, o + "?") || starts_with(u, o + "#");
}

CallerInfo EngineBase::caller() const { return {config_.window.label, is_own_uri(page_address())}; }

bool EngineBase::keeps_navigation(const std::string& address) const {
  // Frames never leave the application's own scheme; "about:" documents stay in its origin.
  return is_own_uri(address) || address == "about:blank" || address == "about:srcdoc";
}

// Sends one message to the page's own interface (it listens for "vantorix:message").
void EngineBase::post_to_page(const Json& message, std::shared_ptr<void> keep) {
  run_script(message_script(message), std::move(keep));
}

void EngineBase::send_output(std::uint64_t channel, const Json& message, std::shared_ptr<void> delivery,
                             std::shared_ptr<const Document> document) {
  if (document && document->ended()) return;  // a channel of a page that is gone
  Json whole = Json::object();
  whole["kind"] = "channel";
  whole["id"] = channel;
  whole["message"] = message;
  std::string script = message_script(whole);
  if (script.size() <= kOutputScriptBytes) {
    output_waiting_.push_back({std::move(script), std::move(delivery), document});
  } else {
    const std::string text = message.dump(-1, ' ', true, Json::error_handler_t::replace);
    Json part = Json::object();
    part["kind"] = "part";
    part["id"] = channel;
    part["text"] = "";
    part["last"] = false;
    const std::size_t budget = kOutputScriptBytes - message_script(part).size();
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = part_end(text, at, budget);
      part["text"] = text.substr(at, end - at);
      part["last"] = end == text.size();
      output_waiting_.push_back(
          {message_script(part), end == text.size() ? std::move(delivery) : nullptr, document});
      at = end;
    }
  }
  send_waiting_output();
}

void EngineBase::page_committed() {
  hub_.page_reset();
  replies_->clear();
  std::exchange(document_, std::make_shared<Document>())->end();  // its relays and helpers end
  // What the old page's helpers printed and the page has not been sent yet goes nowhere.
  std::erase_if(output_waiting_, [](const OutputScript& waiting) {
    return waiting.document && waiting.document->ended();
  });
}

void EngineBase::send_waiting_output() {
  const auto now = queue_->now();
  const bool commands = now - last_command_ < kCommandsRecent;
  const int slots = commands ? 1 : kOutputScriptsOnTheirWay;
  while (output_on_their_way_ < slots && !output_waiting_.empty()) {
    if (commands && now - last_output_script_ < kOutputSpacing) {
      if (!output_retry_due_) {
        output_retry_due_ = true;
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(kOutputSpacing - (now - last_output_script_));
        queue_->post_output_after(wait, [weak = weak_from_this()] {
          if (auto self = weak.lock()) {
            self->output_retry_due_ = false;
            self->send_waiting_output();
          }
        });
      }
      return;
    }
    last_output_script_ = now;
    OutputScript next = std::move(output_waiting_.front());
    output_waiting_.pop_front();
    ++output_on_their_way_;
    // Kept until the page has run the script (or it could not run); then the next may go, from
    // the loop's output turn.
    std::shared_ptr<void> ran(this, [weak = weak_from_this(), queue = queue_, delivery = std::move(next.delivery)](
                                        void*) mutable {
      delivery.reset();
      queue->post_output([weak] {
        if (auto self = weak.lock()) {
          --self->output_on_their_way_;
          self->send_waiting_output();
        }
      });
    });
    run_script(next.script, std::move(ran));
  }
}

void EngineBase::deliver_event(const std::string& name, const Json& payload) {
  for (const auto& [event, kept] : hub_.emit(name, payload)) post_to_page(event_message(event, kept));
}

void EngineBase::request_close() {
  WindowEvent event(WindowEventKind::CloseRequested);
  if (hooks_.on_window_event) hooks_.on_window_event(main_window_, event);
  if (!event.close_prevented()) quit(0);  // the only window closes: the application ends
}

Result<Unit> EngineBase::open_address(const std::string& address) {
  return config_.open_address ? config_.open_address(address) : open_with_default_program(address);
}

void EngineBase::open_external(const std::string& address) {
  const std::string key = "plugin:shell|open";
  if (!plugin_ || !config_.check_permission || config_.check_permission(key, caller())) return;
  // A refused or failed open is dropped without a diagnostic: addresses may carry tokens.
  (void)plugin_->open(address);
}

void EngineBase::shutdown_plugin() {
  if (plugin_) plugin_->shutdown();
}

void EngineBase::handle_plugin(const std::string& key, Invocation& call) {
  const auto bar = key.find('|');
  const std::string component = key.substr(7, bar == std::string::npos ? std::string::npos : bar - 7);
  const std::string command = bar == std::string::npos ? std::string() : key.substr(bar + 1);
  if (component == "event") {
    if (command == "listen") {
      const std::string event = require_string(call, "event");
      const auto id = require_u64(call, "handler");
      // Kept events reach the page before its listen call returns (the page has already
      // registered the handler, and may unlisten as soon as the call returns), and before
      // any event emitted meanwhile that still waits in the loop's queue.
      for (const auto& [name, payload] : hub_.listen(event, id)) post_to_page(event_message(name, payload));
      return call.reply.resolve(id);
    }
    if (command == "unlisten") {
      hub_.unlisten(require_string(call, "event"), require_u64(call, "eventId"));
      return call.reply.resolve(nullptr);
    }
  } else if (component == "window") {
    if (command == "minimize") {
      minimize();
      return call.reply.resolve(nullptr);
    }
    if (command == "toggle_maximize") {
      toggle_maximize();
      return call.reply.resolve(nullptr);
    }
    if (command == "internal_toggle_maximize") {
      if (resizable()) toggle_maximize();
      return call.reply.resolve(nullptr);
    }
    if (command == "close") {
      call.reply.resolve(nullptr);
      return request_close();
    }
    if (command == "start_dragging") {
      if (!begin_move_drag()) return call.reply.reject("no pointer button is pressed on the window");
      return call.reply.resolve(nullptr);
    }
  } else if (component == "shell" && plugin_) {
    if (plugin_->handle(command, call)) return;
  }
  call.reply.reject(command_not_available_error(key));
}

void EngineBase::dispatch(Invocation& call) {
  const CallerInfo who = caller();
  try {
    if (starts_with(call.name, "plugin:")) {
      auto refusal = config_.check_permission ? config_.check_permission(call.name, who)
                                              : std::optional(command_not_allowed_error(call.name));
      if (refusal) return call.reply.reject(*refusal);
      return handle_plugin(call.name, call);
    }
    // The launcher's own commands answer only the application's own page.
    if (!who.own_page) return call.reply.reject(command_not_allowed_error(call.name));
    if (!hooks_.invoke_handler || !hooks_.invoke_handler(call, handle_))
      call.reply.reject(command_not_found_error(call.name));
  } catch (const std::exception& e) {
    call.reply.reject(e.what());
  }
}

void EngineBase::receive_message(const std::string& text, std::function<void(std::string)> answer) {
  last_command_ = queue_->now();
  // The page sends its command as JSON text, which keeps the key order of its arguments.
  Json message = Json::parse(text, nullptr, false);
  const bool named = message.is_object() && message.contains("cmd") && message["cmd"].is_string();
  auto pending =
      std::make_shared<PendingReply>(std::move(answer), named ? message["cmd"].get<std::string>() : "", replies_);
  Invocation call;
  call.reply = Reply([pending](CommandResult r) { pending->answer(std::move(r)); });
  call.document = document_;
  if (!named) return call.reply.reject("invalid command message");
  call.name = message["cmd"].get<std::string>();
  if (auto it = message.find("args"); it != message.end() && !it->is_null()) {
    if (!it->is_object()) return call.reply.reject("invalid args for command `" + call.name + "`: expected a map");
    call.args = *it;
  }
  dispatch(call);
}

Result<Unit> EngineBase::register_shell_plugin() {
  if (plugin_) return Result<Unit>::ok({});
  std::weak_ptr<EngineBase> weak = weak_from_this();
  auto queue = queue_;
  plugin_ = std::make_shared<ShellPlugin>(
      config_.match_command, config_.open_allowed,
      [weak, queue](std::uint64_t channel, Json message, std::shared_ptr<void> delivery,
                    std::shared_ptr<const Document> document) {
        // `delivery` goes with the posted work: released once the page has run the message, or
        // when the work is dropped because the loop or the page is gone.
        queue->post_output([weak, channel, message = std::move(message), delivery = std::move(delivery),
                            document = std::move(document)] {
          if (auto self = weak.lock()) self->send_output(channel, message, delivery, document);
        });
      },
      [weak](const std::string& address) {
        auto self = weak.lock();
        return self ? self->open_address(address) : Result<Unit>::err("the application has ended");
      });
  return Result<Unit>::ok({});
}

}  // namespace vantorix::shell
