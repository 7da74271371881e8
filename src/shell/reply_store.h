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

class ReplyStore {
 public:
  // Replies up to this length go back in the answer itself.
  static constexpr std::size_t kInlineLimit = 1 << 20;
  // Replies kept at most: the oldest goes when a page never fetched its replies.
  static constexpr std::size_t kMaxKept = 16;

  // The document that commands received now belong to; a new one after every clear().
  std::uint64_t document() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return document_;
  }
  // Keeps the reply text of a command of `document` and gives the envelope that points at it:
  // {"reply":"/__reply/<random id>"}. A reply for a document that is gone is not kept.
  std::string keep(std::string text, std::uint64_t document);
  // The kept reply for the request path "/__reply/<id>", handed out once; none for any other.
  std::optional<std::string> take(std::string_view path);
  // Drops every kept reply (a new document can fetch none of them).
  void clear();

 private:
  mutable std::mutex mutex_;
  std::uint64_t document_ = 0;
  std::deque<std::pair<std::string, std::string>> kept_;  // path, text; oldest first
};

}  // namespace vantorix::shell
