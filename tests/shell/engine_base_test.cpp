// The engine-neutral shell with a stand-in backend: a loop queue run by hand and a page that
// records the scripts it is sent.
#include "shell/engine_base.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>

namespace vantorix::shell {
namespace {

class ManualQueue : public LoopQueue {
 public:
  bool post(std::function<void()> fn) override {
    pending.push_back(std::move(fn));
    return true;
  }
  void run_all() {
    while (!pending.empty()) {
      auto fn = std::move(pending.front());
      pending.pop_front();
      fn();
    }
  }
  std::deque<std::function<void()>> pending;
};

class RecordingEngine : public EngineBase {
 public:
  RecordingEngine(std::shared_ptr<ManualQueue> queue, ShellHooks hooks)
      : EngineBase(config_for_tests(), std::move(hooks), queue) {}
  static std::shared_ptr<RecordingEngine> create(std::shared_ptr<ManualQueue> queue, ShellHooks hooks = {}) {
    auto engine = std::make_shared<RecordingEngine>(std::move(queue), std::move(hooks));
    engine->attach_handle();
    return engine;
  }
  void listen(const std::string& event, int handler) {
    receive_message(Json{{"cmd", "plugin:event|listen"}, {"args", {{"event", event}, {"handler", handler}}}}.dump(),
                    [](std::string) {});
  }
  // The payloads of the events the page was sent, in the order it was sent them.
  std::vector<Json> events_seen() const {
    std::vector<Json> out;
    for (const auto& script : scripts) {
      const auto json = script.substr(kPrefix.size(), script.size() - kPrefix.size() - 4);
      const auto message = Json::parse(json);
      if (message["kind"] == "event") out.push_back(message["payload"]);
    }
    return out;
  }
  // The messages the page was sent, as its transport reads them: parts joined into the channel
  // message they belong to.
  std::vector<Json> messages_seen() const {
    std::vector<Json> out;
    std::map<std::uint64_t, std::string> parts;
    for (const auto& script : scripts) {
      const auto message = Json::parse(script.substr(kPrefix.size(), script.size() - kPrefix.size() - 4));
      if (message["kind"] != "part") {
        out.push_back(message);
      } else if (!message["last"].get<bool>()) {
        parts[message["id"]] += message["text"].get<std::string>();
      } else {
        const std::string text = parts[message["id"]] + message["text"].get<std::string>();
        parts.erase(message["id"]);
        out.push_back(Json{{"kind", "channel"}, {"id", message["id"]}, {"message", Json::parse(text)}});
      }
    }
    return out;
  }
  // The page runs the oldest script still on its way.
  void page_runs_one() { on_their_way.pop_front(); }
  using EngineBase::send_output;
  static inline const std::string kPrefix = "window.dispatchEvent(new CustomEvent(\"vantorix:message\",{detail:";
  std::vector<std::string> scripts;
  using EngineBase::page_committed;
  using EngineBase::receive_message;
  std::deque<std::shared_ptr<void>> on_their_way;

 protected:
  std::string page_address() const override { return origin() + "/index.html"; }
  void run_script(const std::string& script, std::shared_ptr<void> keep) override {
    scripts.push_back(script);
    on_their_way.push_back(std::move(keep));
  }
  void quit(int) override {}
  void minimize() override {}
  void toggle_maximize() override {}
  bool resizable() const override { return true; }
  bool begin_move_drag() override { return false; }
  Result<Unit> open_with_default_program(const std::string&) override { return Result<Unit>::ok({}); }

 private:
  static ShellConfig config_for_tests() {
    ShellConfig config;
    config.check_permission = [](std::string_view, const CallerInfo&) { return std::optional<std::string>(); };
    return config;
  }
};

TEST(EngineEvents, AnEventWaitingInTheQueueDoesNotOvertakeAKeptOne) {
  auto queue = std::make_shared<ManualQueue>();
  auto engine = RecordingEngine::create(queue);
  engine->handle()->emit("dist://start", 1);
  queue->run_all();  // kept: nobody listens yet
  engine->handle()->emit("dist://progress", 2);
  engine->handle()->emit("dist://start", 3);  // both still wait in the loop's queue
  engine->listen("dist://start", 1);
  engine->listen("dist://progress", 2);
  queue->run_all();
  EXPECT_EQ(engine->events_seen(), (std::vector<Json>{1, 2, 3}));
}

// A command knows the document that sent it; that document ends once another is committed,
// and the commands of the new one belong to a document of their own.
TEST(EngineCommands, TheSendingDocumentEndsWhenAnotherIsCommitted) {
  std::vector<std::shared_ptr<Document>> senders;
  ShellHooks hooks;
  hooks.invoke_handler = [&](Invocation& call, const AppHandlePtr&) {
    senders.push_back(call.document);
    call.reply.resolve(nullptr);
    return true;
  };
  auto engine = RecordingEngine::create(std::make_shared<ManualQueue>(), std::move(hooks));
  const std::string command = Json{{"cmd", "proxy_request"}}.dump();
  engine->receive_message(command, [](std::string) {});
  int ended_calls = 0;
  senders.at(0)->on_end([&] { ++ended_calls; });
  const auto forgotten = senders.at(0)->on_end([&] { ended_calls += 100; });
  senders.at(0)->forget(forgotten);
  EXPECT_FALSE(senders.at(0)->ended());

  engine->page_committed();
  EXPECT_TRUE(senders.at(0)->ended());
  EXPECT_EQ(ended_calls, 1);
  engine->receive_message(command, [](std::string) {});
  ASSERT_EQ(senders.size(), 2u);
  EXPECT_FALSE(senders.at(1)->ended());
  senders.at(0)->on_end([&] { ++ended_calls; });  // ended already: at once
  EXPECT_EQ(ended_calls, 2);
}

// A helper's output reaches the page in scripts small enough to leave a command's answer
// waiting behind little, two at a time, each message whole once the page has joined its parts,
// in the order the helpers printed; the plug-in's token of a message goes once its last script ran.
TEST(EngineOutput, HelperOutputGoesInSmallScriptsAFewAtATime) {
  struct Case {
    const char* what;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"a short line", "ok\n"},
      {"a 64 KiB line", std::string(65535, 'x') + "\n"},
      {"quotes and backslashes", std::string(9000, '"') + std::string(9000, '\\') + "\n"},
      {"text beyond ASCII and control characters", std::string(3000, '\x01') + "\xE6\x97\xA5\xE5\xBF\x97\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto queue = std::make_shared<ManualQueue>();
    auto engine = RecordingEngine::create(queue);
    int taken = 0;  // plug-in tokens released
    std::vector<Json> sent;
    for (std::uint64_t channel : {7, 8, 7}) {
      Json m = {{"event", "Stdout"}, {"payload", c.line}};
      sent.push_back(Json{{"kind", "channel"}, {"id", channel}, {"message", m}});
      engine->send_output(channel, m, std::shared_ptr<void>(engine.get(), [&taken](void*) { ++taken; }));
    }
    std::size_t runs = 0;
    while (!engine->on_their_way.empty()) {
      EXPECT_LE(engine->on_their_way.size(), 2u);
      engine->page_runs_one();
      ++runs;
      queue->run_all();
      // The plug-in's tokens go only once a message's last script has run.
      EXPECT_LE(taken, static_cast<int>(engine->messages_seen().size()));
    }
    EXPECT_EQ(runs, engine->scripts.size());
    // The web view carries a message of up to 4 KiB in its channel's own buffer.
    for (const auto& script : engine->scripts) EXPECT_LE(script.size(), 4000u);
    EXPECT_EQ(engine->messages_seen(), sent);
    EXPECT_EQ(taken, 3);
  }
}

// Channel ids are the page's own, and a new document may use the ones an old one used: output
// of the old page's helpers that waits when another document is committed, or comes after,
// goes nowhere (only what the web view already carries may still run), while the new page's
// own output on the same channel id arrives whole.
TEST(EngineOutput, AnOldPagesOutputNeverReachesTheNextDocument) {
  auto queue = std::make_shared<ManualQueue>();
  auto engine = RecordingEngine::create(queue);
  auto old_page = std::make_shared<Document>();
  int taken = 0;
  auto token = [&] { return std::shared_ptr<void>(engine.get(), [&taken](void*) { ++taken; }); };
  const Json long_line = {{"event", "Stdout"}, {"payload", std::string(65535, 'o') + "\n"}};
  engine->send_output(7, long_line, token(), old_page);
  engine->send_output(7, long_line, token(), old_page);
  ASSERT_EQ(engine->scripts.size(), 2u);  // on their way when the page is replaced

  old_page->end();  // as the commit of the next document does
  engine->page_committed();
  engine->send_output(7, {{"event", "Terminated"}, {"payload", nullptr}}, token(), old_page);
  auto new_page = std::make_shared<Document>();
  const Json own = {{"event", "Stdout"}, {"payload", "new\n"}};
  engine->send_output(7, own, token(), new_page);
  while (!engine->on_their_way.empty()) {
    engine->page_runs_one();
    queue->run_all();
  }
  EXPECT_EQ(engine->scripts.size(), 3u);
  EXPECT_EQ(engine->messages_seen(), (std::vector<Json>{Json{{"kind", "channel"}, {"id", 7}, {"message", own}}}));
  EXPECT_EQ(taken, 4);  // every token goes, sent or dropped
}

// A loop queue with a clock moved by hand, whose delayed work waits until the test runs it.
class PacedQueue : public ManualQueue {
 public:
  bool post_output_after(std::chrono::milliseconds delay, std::function<void()> fn) override {
    later.emplace_back(delay, std::move(fn));
    return true;
  }
  std::chrono::steady_clock::time_point now() const override { return clock; }
  void run_later() {
    auto due = std::move(later);
    later.clear();
    for (auto& [delay, fn] : due) post(std::move(fn));
    run_all();
  }
  std::chrono::steady_clock::time_point clock = std::chrono::steady_clock::now();
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> later;
};

// While the page sends commands, an answer must not wait in the web process behind the output
// that was sent before it: output goes one script at a time and spaced out, yet keeps going;
// once the commands stop, two go at a time again.
TEST(EngineOutput, WhileThePageSendsCommandsOutputGoesOneScriptAtATime) {
  using namespace std::chrono_literals;
  auto queue = std::make_shared<PacedQueue>();
  auto engine = RecordingEngine::create(queue);
  engine->receive_message(Json{{"cmd", "ping"}}.dump(), [](std::string) {});
  const Json line = {{"event", "Stdout"}, {"payload", std::string(20000, 'x') + "\n"}};
  engine->send_output(7, line, nullptr);
  EXPECT_EQ(engine->on_their_way.size(), 1u);
  engine->page_runs_one();
  queue->run_all();
  EXPECT_TRUE(engine->on_their_way.empty());  // not yet: the last script went just now
  ASSERT_EQ(queue->later.size(), 1u);
  EXPECT_EQ(queue->later.front().first, EngineBase::kOutputSpacing);
  queue->clock += EngineBase::kOutputSpacing;
  queue->run_later();
  EXPECT_EQ(engine->on_their_way.size(), 1u);
  EXPECT_EQ(engine->scripts.size(), 2u);

  queue->clock += EngineBase::kCommandsRecent;  // the page has stopped sending commands
  engine->page_runs_one();
  queue->run_all();
  EXPECT_EQ(engine->on_their_way.size(), 2u);
  while (!engine->on_their_way.empty()) {
    engine->page_runs_one();
    queue->run_all();
  }
  EXPECT_TRUE(queue->later.empty());
  EXPECT_EQ(engine->messages_seen(), (std::vector<Json>{Json{{"kind", "channel"}, {"id", 7}, {"message", line}}}));
}

}  // namespace
}  // namespace vantorix::shell
