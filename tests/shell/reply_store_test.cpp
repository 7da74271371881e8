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

// Replies stay until their page fetches them, however many wait: the commands behind them
// have run already. What they may hold together is bounded in bytes; a reply past it fails
// its own command, never an older one, and fetched replies make room again.
TEST(ReplyStore, RepliesWaitForTheirPageWithinAByteBudget) {
  ReplyStore store(100);
  std::vector<std::string> paths;
  for (int i = 0; i < 24; ++i) paths.push_back(kept_path(store.keep(std::to_string(i % 10), store.document())));

  const auto refused = nlohmann::json::parse(store.keep(std::string(77, 'x'), store.document()));
  EXPECT_FALSE(refused.contains("reply")) << refused.dump();
  EXPECT_EQ(refused.value("ok", true), false);
  EXPECT_EQ(refused.value("error", ""), kept_replies_full_error(100));
  EXPECT_EQ(kept_replies_full_error(ReplyStore::kKeptBytes),
            "reply not kept: the replies waiting for the page would hold over 256 MiB");

  const std::string last = kept_path(store.keep(std::string(76, 'y'), store.document()));  // exactly full
  for (int i = 0; i < 24; ++i) EXPECT_EQ(store.take(paths[static_cast<std::size_t>(i)]), std::to_string(i % 10));
  const std::string again = kept_path(store.keep(std::string(24, 'z'), store.document()));
  EXPECT_EQ(store.take(last), std::string(76, 'y'));
  EXPECT_EQ(store.take(again), std::string(24, 'z'));

  // A new document frees what the old one never fetched.
  kept_path(store.keep(std::string(100, 'a'), store.document()));
  store.clear();
  EXPECT_TRUE(nlohmann::json::parse(store.keep(std::string(100, 'b'), store.document())).contains("reply"));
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
