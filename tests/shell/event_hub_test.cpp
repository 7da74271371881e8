#include "shell/event_hub.h"

#include <gtest/gtest.h>

namespace vantorix::shell {
namespace {

TEST(EventHub, EventsBeforeTheFirstListenAreKeptPerNameInOrder) {
  EventHub hub;
  EXPECT_FALSE(hub.emit("dist://start", 1));
  EXPECT_FALSE(hub.emit("dist://progress", 2));
  EXPECT_FALSE(hub.emit("dist://start", 3));
  EXPECT_EQ(hub.listen("dist://start", 10), (std::vector<Json>{1, 3}));
  EXPECT_TRUE(hub.emit("dist://start", 4)) << "delivered at once while listened";
  EXPECT_EQ(hub.listen("dist://start", 11), std::vector<Json>{}) << "kept events are delivered once";
  EXPECT_EQ(hub.listen("dist://progress", 12), std::vector<Json>{2});
}

TEST(EventHub, UnlistenAndANewPageKeepEventsAgain) {
  EventHub hub;
  hub.listen("e", 1);
  hub.listen("e", 2);
  hub.unlisten("e", 1);
  EXPECT_TRUE(hub.emit("e", 1));
  hub.unlisten("e", 2);
  EXPECT_FALSE(hub.emit("e", 2));
  EXPECT_EQ(hub.listen("e", 3), std::vector<Json>{2});
  hub.page_reset();
  EXPECT_FALSE(hub.emit("e", 3)) << "the new page has not listened yet";
  EXPECT_EQ(hub.listen("e", 4), std::vector<Json>{3});
}

TEST(EventHub, KeptEventsAreBounded) {
  EventHub hub(2);
  hub.emit("e", 1);
  hub.emit("e", 2);
  hub.emit("e", 3);
  EXPECT_EQ(hub.listen("e", 1), (std::vector<Json>{2, 3}));
}

}  // namespace
}  // namespace vantorix::shell
