#pragma once
// Command replies too large to go back through the message handler's answer, which the web
// engine copies several times on its way: the answer then only points the page at the reply,
// and the page fetches it once from the application's own scheme, read in pieces.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vantorix::shell {

// The failure of a command whose reply would take the kept replies over `limit` bytes.
std::string kept_replies_full_error(std::size_t limit);

class ReplyStore {
 public:
  // Replies up to this length go back in the answer itself.
  static constexpr std::size_t kInlineLimit = 1 << 20;
  // The bytes that replies waiting to be fetched may hold together.
  static constexpr std::size_t kKeptBytes = 256u << 20;

  explicit ReplyStore(std::size_t kept_bytes = kKeptBytes) : kept_limit_(kept_bytes) {}

  // The document that commands received now belong to; a new one after every clear().
  std::uint64_t document() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return document_;
  }
  // Keeps the reply text of a command of `document` until that document fetches it or is
  // replaced, and gives the envelope that points at it: {"reply":"/__reply/<random id>"}.
  // A reply for a document that is gone is not kept, nor one that would take the replies
  // kept over their byte limit: the envelope then fails that command alone.
  std::string keep(std::string text, std::uint64_t document);
  // The kept reply for the request path "/__reply/<id>", handed out once; none for any other.
  std::optional<std::string> take(std::string_view path);
  // Drops every kept reply (a new document can fetch none of them).
  void clear();

 private:
  mutable std::mutex mutex_;
  std::uint64_t document_ = 0;
  const std::size_t kept_limit_;
  std::size_t kept_bytes_ = 0;
  std::deque<std::pair<std::string, std::string>> kept_;  // path, text; oldest first
};

}  // namespace vantorix::shell
