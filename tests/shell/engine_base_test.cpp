// The engine-neutral shell with a stand-in backend: a loop queue run by hand and a page that
// records the scripts it is sent.
#include "shell/engine_base.h"

#include <gtest/gtest.h>

#include <deque>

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
    const std::string prefix = "window.dispatchEvent(new CustomEvent(\"vantorix:message\",{detail:";
    for (const auto& script : scripts) {
      const auto json = script.substr(prefix.size(), script.size() - prefix.size() - 4);
      const auto message = Json::parse(json);
      if (message["kind"] == "event") out.push_back(message["payload"]);
    }
    return out;
  }
  std::vector<std::string> scripts;
  using EngineBase::page_committed;
  using EngineBase::receive_message;

 protected:
  std::string page_address() const override { return origin() + "/index.html"; }
  void run_script(const std::string& script, std::shared_ptr<void>) override { scripts.push_back(script); }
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

}  // namespace
}  // namespace vantorix::shell
