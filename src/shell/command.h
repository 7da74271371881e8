#pragma once
// A page command as the shell hands it to the launcher: a name, JSON arguments and a
// reply channel that answers exactly once, from any thread.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vantorix::shell {

using Json = nlohmann::ordered_json;

// A command's outcome: a JSON value, or an error text the page receives unchanged.
struct CommandResult {
  bool ok = true;
  Json value;         // when ok
  std::string error;  // when !ok

  static CommandResult success(Json v) { return {true, std::move(v), {}}; }
  static CommandResult failure(std::string e) { return {false, nullptr, std::move(e)}; }
};

// Answers one call. Thread-safe; the first answer wins, later ones are dropped. The shell
// delivers the answer to the page through the main loop.
class Reply {
 public:
  using Sink = std::function<void(CommandResult)>;
  Reply() = default;
  explicit Reply(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}

  void send(CommandResult result) const;
  void resolve(Json value) const { send(CommandResult::success(std::move(value))); }
  void reject(std::string error) const { send(CommandResult::failure(std::move(error))); }

 private:
  struct State {
    explicit State(Sink s) : sink(std::move(s)) {}
    Sink sink;
    std::once_flag once;
  };
  std::shared_ptr<State> state_;
};

// The document (one page load) a command came from. It ends when the web view commits
// another one: work whose outcome only that page could use may stop then.
class Document {
 public:
  bool ended() const;
  // Calls `fn` once when the document ends, on the thread that ends it; at once when it has
  // ended already. `forget` with the answered id takes it back.
  std::uint64_t on_end(std::function<void()> fn);
  void forget(std::uint64_t id);
  // Done by the shell when another document is committed.
  void end();

 private:
  mutable std::mutex mutex_;
  bool ended_ = false;
  std::uint64_t last_id_ = 0;
  std::map<std::uint64_t, std::function<void()>> on_end_;
};

struct Invocation {
  std::string name;
  Json args = Json::object();  // always an object
  Reply reply;
  std::shared_ptr<Document> document = nullptr;  // none: not known, never ends
};

// The shell's own failure texts for page commands.
std::string command_not_found_error(std::string_view name);
// A command the calling page may not use (not granted, or not the application's own page).
std::string command_not_allowed_error(std::string_view key);
// A granted shell command that this launcher does not offer.
std::string command_not_available_error(std::string_view key);

// Thrown by the argument readers below; its what() is the shell's argument failure text,
// naming the command and the key.
class ArgumentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Argument extraction. A required key that is missing, null or of another JSON type throws
// ArgumentError; an optional key that is absent or null gives nullopt (another type throws).
std::string require_string(const Invocation& call, std::string_view key);
std::optional<std::string> optional_string(const Invocation& call, std::string_view key);
std::optional<std::uint64_t> optional_u64(const Invocation& call, std::string_view key);
std::uint64_t require_u64(const Invocation& call, std::string_view key);
// A list whose items are all texts; absent or null gives an empty list.
std::vector<std::string> optional_string_list(const Invocation& call, std::string_view key);
// An object whose members are all texts, in the order the page sent them.
std::optional<std::vector<std::pair<std::string, std::string>>> optional_string_map(const Invocation& call,
                                                                                     std::string_view key);

}  // namespace vantorix::shell
