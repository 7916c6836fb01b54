#include "places.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace harborvale::http::detail {
namespace {

// A connection of the table: its customer and whether it waits.
struct Held {
  std::string customer;
  bool waiting;
};

TEST(Places, ANewcomerTakesTheOldestWaitingPlaceOfWhoeverHoldsTheMost) {
  const struct {
    const char* what;
    std::vector<Held> held;  // opened in this order, ids 0, 1, ...
    std::string newcomer;
    std::optional<Places::Id> taken;
  } cases[] = {
      {"the biggest holder's oldest waiting one", {{"a", true}, {"b", true}, {"b", true}, {"b", true}}, "c", 1},
      {"its served ones are never taken", {{"a", true}, {"b", false}, {"b", true}, {"b", false}}, "c", 2},
      {"a holder with none waiting is passed over",
       {{"a", true}, {"a", true}, {"b", false}, {"b", false}, {"b", false}},
       "c",
       0},
      {"none waiting: no room", {{"a", false}, {"b", false}}, "c", std::nullopt},
      {"a newcomer holding as many takes its own oldest", {{"a", true}, {"a", true}, {"b", true}, {"b", true}}, "b",
       2},
      {"a newcomer holding the most with none of its own waiting takes nothing",
       {{"a", true}, {"b", false}, {"b", false}},
       "b",
       std::nullopt},
      {"a newcomer holding fewer takes from the biggest", {{"a", true}, {"a", true}, {"a", true}, {"b", true}}, "b",
       0},
      {"between equal holders, the one waiting longest", {{"a", true}, {"b", true}, {"a", true}, {"b", true}}, "c",
       0},
      {"an IPv6 /48 counts as one customer",
       {{"2001:0db8:0001::/48", true}, {"2001:0db8:0001::/48", true}, {"192.0.2.1", true}},
       "192.0.2.2",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Places places;
    for (Places::Id id = 0; id < c.held.size(); ++id) {
      places.open(id, c.held[id].customer);
      if (c.held[id].waiting) places.start_waiting(id);
    }
    EXPECT_EQ(places.to_make_room_for(c.newcomer), c.taken);
  }
}

TEST(Places, ATakenPlaceCannotGoOnAndIsForgotten) {
  Places places;
  places.open(1, "a");
  places.open(2, "a");
  places.start_waiting(1);
  places.start_waiting(2);
  ASSERT_EQ(places.to_make_room_for("b"), 1u);
  EXPECT_TRUE(places.close(1));
  // Its own connection then finds it gone: it neither goes on nor counts twice.
  EXPECT_FALSE(places.stop_waiting(1));
  EXPECT_FALSE(places.close(1));
  EXPECT_EQ(places.held_by("a"), 1u);
  // A connection that stops waiting to hand over its request keeps its place.
  EXPECT_TRUE(places.stop_waiting(2));
  EXPECT_FALSE(places.any_waiting());
  EXPECT_EQ(places.to_make_room_for("b"), std::nullopt);
  // Waiting again, for its next request, it ranks as the newest.
  places.open(3, "a");
  places.start_waiting(3);
  places.start_waiting(2);
  EXPECT_EQ(places.to_make_room_for("b"), 3u);
  EXPECT_TRUE(places.close(2));
  EXPECT_TRUE(places.close(3));
  EXPECT_EQ(places.held_by("a"), 0u);
}

}  // namespace
}  // namespace harborvale::http::detail
