/*
 * Carries a page command's reply, its page's lifetime and its arguments. Reply funnels every
 * answer through one once_flag, so the sink sees at most one result, from whichever thread answers
 * first. Document keeps end callbacks under a mutex and runs them outside it, once, either when
 * end is called or at once when registered after the end. The argument readers look a key up in
 * the args object and turn a missing key or a wrong JSON type into an ArgumentError naming the
 * command and the key.
 */
#include "shell/command.h"

#include <mutex>

namespace vantorix::shell {

void Reply::send(CommandResult result) const {
  // A default-constructed Reply has no state, so every answer to it is dropped.
  if (!state_) return;
  std::call_once(state_->once, [&] {
    if (state_->sink) state_->sink(std::move(result));
  });
}

bool Document::ended() const {
  std::lock_guard guard(mutex_);
  return ended_;
}

std::uint64_t Document::on_end(std::function<void()> fn) {
  {
    std::lock_guard guard(mutex_);
    if (!ended_) {
      // Ids start at 1; 0 is answered only when fn has already run, and forgetting 0 removes
      // nothing.
      on_end_.emplace(++last_id_, std::move(fn));
      return last_id_;
    }
  }
  // Runs outside the lock, so fn may itself call on_end or forget without deadlock.
  fn();
  return 0;
}

void Document::forget(std::uint64_t id) {
  std::lock_guard guard(mutex_);
  on_end_.erase(id);
}

void Document::end() {
  std::map<std::uint64_t, std::function<void()>> calls;
  {
    std::lock_guard guard(mutex_);
    ended_ = true;
    // Swapping the callbacks out under the lock lets them run unlocked, in id order; a second end
    // finds the map empty and calls nothing.
    calls.swap(on_end_);
  }
  for (auto& [id, fn] : calls) fn();
}

std::string command_not_found_error(std::string_view name) {
  return "command " + std::string(name) + " not found";
}

std::string command_not_allowed_error(std::string_view key) {
  return "Command " + std::string(key) + " not allowed by ACL";
}

std::string command_not_available_error(std::string_view key) {
  return "command " + std::string(key) + " is not available in this launcher";
}

namespace {

std::string type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::string: return "a string";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "a number";
    case Json::value_t::array: return "an array";
    case Json::value_t::object: return "an object";
    // Covers the JSON kinds without a case above, such as binary values.
    default: return "an unsupported value";
  }
}

[[noreturn]] void fail(const Invocation& call, std::string_view key, const std::string& reason) {
  throw ArgumentError("invalid args `" + std::string(key) + "` for command `" + call.name + "`: " + reason);
}

const Json* member(const Invocation& call, std::string_view key) {
  // When args is not an object, every key reads as absent.
  if (!call.args.is_object()) return nullptr;
  auto it = call.args.find(std::string(key));
  return it == call.args.end() ? nullptr : &*it;
}

}  // namespace

std::string require_string(const Invocation& call, std::string_view key) {
  const Json* v = member(call, key);
  // A null value gets past this check and fails below as "invalid type: null".
  if (!v) fail(call, key, "command " + call.name + " missing required key " + std::string(key));
  if (!v->is_string()) fail(call, key, "invalid type: " + type_name(*v) + ", expected a string");
  return v->get<std::string>();
}

std::optional<std::string> optional_string(const Invocation& call, std::string_view key) {
  const Json* v = member(call, key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) fail(call, key, "invalid type: " + type_name(*v) + ", expected a string");
  return v->get<std::string>();
}

std::optional<std::uint64_t> optional_u64(const Invocation& call, std::string_view key) {
  const Json* v = member(call, key);
  if (!v || v->is_null()) return std::nullopt;
  // Negative integers fail, and so does any float, even 3.0, since only integer kinds are
  // accepted.
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer()) {
    auto n = v->get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
    fail(call, key, "invalid value: integer `" + std::to_string(n) + "`, expected u64");
  }
  if (v->is_number_float()) fail(call, key, "invalid type: floating point `" + v->dump() + "`, expected u64");
  fail(call, key, "invalid type: " + type_name(*v) + ", expected u64");
}

std::uint64_t require_u64(const Invocation& call, std::string_view key) {
  // Presence is checked first, so a missing key and a null value give different texts.
  if (!member(call, key)) fail(call, key, "command " + call.name + " missing required key " + std::string(key));
  auto v = optional_u64(call, key);
  if (!v) fail(call, key, "invalid type: null, expected u64");
  return *v;
}

std::vector<std::string> optional_string_list(const Invocation& call, std::string_view key) {
  const Json* v = member(call, key);
  std::vector<std::string> out;
  if (!v || v->is_null()) return out;
  if (!v->is_array()) fail(call, key, "invalid type: " + type_name(*v) + ", expected a sequence");
  for (const auto& item : *v) {
    if (!item.is_string()) fail(call, key, "invalid type: " + type_name(item) + ", expected a string");
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::optional<std::vector<std::pair<std::string, std::string>>> optional_string_map(const Invocation& call,
                                                                                     std::string_view key) {
  const Json* v = member(call, key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_object()) fail(call, key, "invalid type: " + type_name(*v) + ", expected a map");
  std::vector<std::pair<std::string, std::string>> out;
  for (auto it = v->begin(); it != v->end(); ++it) {
    // The first member that is not text fails the whole map; no partial result is answered.
    if (!it.value().is_string())
      fail(call, key, "invalid type: " + type_name(it.value()) + ", expected a string");
    out.emplace_back(it.key(), it.value().get<std::string>());
  }
  return out;
}

}  // namespace vantorix::shell
