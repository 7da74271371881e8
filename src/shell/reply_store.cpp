#include "shell/reply_store.h"

#include <openssl/rand.h>

#include <array>
#include <cstdio>

#include "common/text.h"

namespace vantorix::shell {

namespace {

constexpr std::string_view kPrefix = "/__reply/";

// 128 random bits in hexadecimal: nobody can name a reply that was not handed to them.
std::string random_id() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return {};
  std::string out;
  char hex[3];
  for (unsigned char b : bytes) {
    std::snprintf(hex, sizeof hex, "%02x", b);
    out += hex;
  }
  return out;
}

}  // namespace

std::string kept_replies_full_error(std::size_t limit) {
  return "reply not kept: the replies waiting for the page would hold over " + text::size_limit_text(limit);
}

std::string ReplyStore::keep(std::string text, std::uint64_t document) {
  const std::string id = random_id();
  if (id.empty()) return text;  // without a safe name the reply goes back as it is
  std::string path = std::string(kPrefix) + id;
  std::string envelope = "{\"reply\":\"" + path + "\"}";
  std::lock_guard<std::mutex> guard(mutex_);
  // Nobody could fetch it: the page that asked was replaced by a new document.
  if (document_ != document) return "{\"ok\":false,\"error\":\"the page that asked is gone\"}";
  // Replies already handed out stay fetchable: this one fails instead.
  if (text.size() > kept_limit_ - kept_bytes_)
    return "{\"ok\":false,\"error\":\"" + kept_replies_full_error(kept_limit_) + "\"}";
  kept_bytes_ += text.size();
  kept_.emplace_back(std::move(path), std::move(text));
  return envelope;
}

std::optional<std::string> ReplyStore::take(std::string_view path) {
  if (!path.starts_with(kPrefix)) return std::nullopt;
  std::lock_guard<std::mutex> guard(mutex_);
  for (auto it = kept_.begin(); it != kept_.end(); ++it) {
    if (it->first != path) continue;
    std::string text = std::move(it->second);
    kept_bytes_ -= text.size();
    kept_.erase(it);
    return text;
  }
  return std::nullopt;
}

void ReplyStore::clear() {
  std::lock_guard<std::mutex> guard(mutex_);
  ++document_;
  kept_.clear();
  kept_bytes_ = 0;
}

}  // namespace vantorix::shell
