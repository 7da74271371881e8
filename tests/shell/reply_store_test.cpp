// Large replies kept for the page to fetch once from the application's scheme.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "shell/reply_store.h"

namespace vantorix::shell {
namespace {

std::string kept_path(const std::string& envelope) { return nlohmann::json::parse(envelope).at("reply"); }

TEST(ReplyStore, AKeptReplyIsHandedOutOnceAtItsOwnPath) {
  ReplyStore store;
  const std::string first = kept_path(store.keep("{\"ok\":true,\"value\":1}", store.document()));
  const std::string second = kept_path(store.keep("{\"ok\":true,\"value\":2}", store.document()));
  EXPECT_NE(first, second);
  EXPECT_EQ(first.rfind("/__reply/", 0), 0u);
  EXPECT_EQ(first.size(), std::string("/__reply/").size() + 32);  // 128 random bits

  for (const std::string& other : {std::string("/index.html"), std::string("/__reply/"), first + "x",
                                   "/__reply/" + std::string(32, '0')})
    EXPECT_FALSE(store.take(other)) << other;
  EXPECT_EQ(store.take(second), "{\"ok\":true,\"value\":2}");
  EXPECT_EQ(store.take(first), "{\"ok\":true,\"value\":1}");
  EXPECT_FALSE(store.take(first));
}

TEST(ReplyStore, OnlyTheNewestRepliesAreKept) {
  ReplyStore store;
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < ReplyStore::kMaxKept + 1; ++i)
    paths.push_back(kept_path(store.keep(std::to_string(i), store.document())));
  EXPECT_FALSE(store.take(paths.front()));
  EXPECT_EQ(store.take(paths.back()), std::to_string(ReplyStore::kMaxKept));

  store.clear();
  EXPECT_FALSE(store.take(paths[1]));
}

// A command of a page that was replaced answers later: nobody can fetch its reply any more,
// so it is not kept (it would hold its memory until 16 newer replies pushed it out).
TEST(ReplyStore, AReplyForAReplacedPageIsNotKept) {
  ReplyStore store;
  const auto old_page = store.document();
  store.clear();  // the new document is committed
  const auto envelope = nlohmann::json::parse(store.keep(std::string(64, 'x'), old_page));
  EXPECT_FALSE(envelope.contains("reply")) << envelope.dump();
  EXPECT_EQ(envelope.value("ok", true), false);
  const std::string current = kept_path(store.keep("{}", store.document()));
  EXPECT_EQ(store.take(current), "{}");
}

}  // namespace
}  // namespace vantorix::shell
