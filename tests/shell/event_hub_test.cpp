/*
 * Tests an EventHub that holds back events emitted while nothing listens for their name and hands
 * them out later through listen. emit returns what may reach the page at once, and listen returns
 * the held events it frees, in emission order across names. The tests cover listen order,
 * unlisten, page_reset and a size bound.
 */
#include "shell/event_hub.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vantorix::shell {
namespace {

std::vector<NamedEvent> events(std::initializer_list<NamedEvent> list) { return list; }

TEST(EventHub, KeptEventsReachThePageInEmissionOrderAcrossNames) {
  // A run of installs reported before the page listens, then the page's five listen calls
  // in whatever order it makes them: what the page is handed, put together, is the run in
  // emission order.
  const std::vector<NamedEvent> run = {
      {"dist://start", 1},    {"dist://source", 2}, {"dist://progress", 3}, {"dist://source", 4},
      {"dist://progress", 5}, {"dist://progress", 6}, {"dist://done", 7},   {"dist://error", 8},
  };
  std::vector<std::string> order = {"dist://done", "dist://error", "dist://progress", "dist://source",
                                    "dist://start"};
  // Sorting first lets next_permutation visit all 120 orders of the five names before it returns
  // false.
  std::sort(order.begin(), order.end());
  do {
    EventHub hub;
    // Nothing listens yet, so each of the eight emits returns nothing and every event is kept.
    for (const auto& [name, payload] : run) EXPECT_EQ(hub.emit(name, payload), events({}));
    std::vector<NamedEvent> seen;
    std::uint64_t id = 0;
    for (const auto& name : order)
      for (auto& e : hub.listen(name, ++id)) seen.push_back(std::move(e));
    EXPECT_EQ(seen, run) << order[0] << " " << order[1] << " " << order[2] << " " << order[3] << " " << order[4];
    // A fresh listener gets nothing, because the five listens above already drained every kept
    // event.
    EXPECT_EQ(hub.listen("dist://start", ++id), events({})) << "kept events are handed out once";
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST(EventHub, ALaterEventWaitsBehindAKeptOneOfAnotherName) {
  EventHub hub;
  hub.listen("a", 1);
  EXPECT_EQ(hub.emit("a", 1), events({{"a", 1}})) << "delivered at once while listened and nothing waits";
  EXPECT_EQ(hub.emit("b", 2), events({}));
  // "a" is listened, yet this emit returns nothing: sending it now would put it ahead of the kept
  // "b".
  EXPECT_EQ(hub.emit("a", 3), events({})) << "would overtake the kept b";
  EXPECT_EQ(hub.listen("b", 2), events({{"b", 2}, {"a", 3}}));
  EXPECT_EQ(hub.emit("a", 4), events({{"a", 4}}));
}

TEST(EventHub, UnlistenAndANewPageKeepEventsAgain) {
  EventHub hub;
  hub.listen("e", 1);
  hub.listen("e", 2);
  hub.unlisten("e", 1);
  // Listener 2 still holds "e", so the event goes out at once.
  EXPECT_EQ(hub.emit("e", 1), events({{"e", 1}}));
  hub.unlisten("e", 2);
  // With no listener left for "e", the event is kept for the next listen.
  EXPECT_EQ(hub.emit("e", 2), events({}));
  EXPECT_EQ(hub.listen("e", 3), events({{"e", 2}}));
  // After a reset no page listens, so emits are kept again until a new listen.
  hub.page_reset();
  EXPECT_EQ(hub.emit("e", 3), events({})) << "the new page has not listened yet";
  EXPECT_EQ(hub.listen("e", 4), events({{"e", 3}}));
}

TEST(EventHub, KeptEventsAreBounded) {
  // The hub keeps at most 2 events, so the third emit pushes out the oldest, {"e", 1}.
  EventHub hub(2);
  hub.emit("e", 1);
  hub.emit("e", 2);
  hub.emit("e", 3);
  EXPECT_EQ(hub.listen("e", 1), events({{"e", 2}, {"e", 3}}));
}

}  // namespace
}  // namespace vantorix::shell
