// How the batch export reads a nesting pack: the active profile group, the
// validity, and which of the two collision lists counts.

#include <gtest/gtest.h>

#include "app/batch_export_adapter.h"
#include "app/services.h"

namespace spindrake::app {
namespace {

// Only the message is filled in and the other fields keep their defaults, so Collision("") is a
// real entry without text.
vexoapi::KeepOutCollisionDiagnostic Collision(std::string message) {
  vexoapi::KeepOutCollisionDiagnostic c;
  c.Message = std::move(message);
  return c;
}

TEST(PackState, ActiveGroup) {
  vexoapi::PackResponse pack;
  // Four profiles separate the rules: "a" is inactive, the second is active but has a blank ID,
  // and "b" is the first that passes both tests. "c" passes too but comes later, so it loses.
  pack.Profiles = {{.SolidID = "a", .IsActive = false}, {.SolidID = "", .IsActive = true},
                   {.SolidID = "b", .IsActive = true}, {.SolidID = "c", .IsActive = true}};
  EXPECT_EQ(MapPackResponseToBatchPackState(&pack).ActiveProfileGroupID, "b");
  // An ActiveSolidID that is set but empty counts as unset, so the profile list still decides. A
  // filled one is taken as it stands: "z" matches no profile and is returned all the same.
  pack.ActiveSolidID = "";
  EXPECT_EQ(MapPackResponseToBatchPackState(&pack).ActiveProfileGroupID, "b");
  pack.ActiveSolidID = "z";
  EXPECT_EQ(MapPackResponseToBatchPackState(&pack).ActiveProfileGroupID, "z");
  pack.Profiles.clear();
  pack.ActiveSolidID.reset();
  EXPECT_EQ(MapPackResponseToBatchPackState(&pack).ActiveProfileGroupID, "");
}

TEST(PackState, ValidityAndCollisions) {
  vexoapi::PackResponse pack;
  pack.Summary.IsValid = true;
  pack.Summary.StagedOverflowCount = 3;
  pack.CollisionWarnings = std::vector<std::string>{"top-level"};
  // The count and the messages differ on purpose. Two collisions give a count of 2, but the blank
  // message is left out of the list.
  pack.KeepOutCollisions = {Collision("outer"), Collision("")};
  auto state = MapPackResponseToBatchPackState(&pack);
  EXPECT_TRUE(state.IsValid);
  EXPECT_EQ(state.UnplacedPartsCount, 3);
  EXPECT_EQ(state.CollisionWarnings, std::vector<std::string>{"top-level"});
  EXPECT_EQ(state.KeepOutCollisionCount, 2);
  EXPECT_EQ(state.KeepOutCollisionMessages, std::vector<std::string>{"outer"});

  // The summary's lists win when they hold anything; a validation error
  // makes the pack invalid whatever the flag says.
  pack.Summary.CollisionWarnings = std::vector<std::string>{"summary"};
  // The summary list replaces the outer one and is not added to it: the count drops from 2 to 1
  // and "outer" disappears.
  pack.Summary.KeepOutCollisions = {Collision("inner")};
  pack.Summary.ValidationError = "stock too short";
  state = MapPackResponseToBatchPackState(&pack);
  EXPECT_FALSE(state.IsValid);
  EXPECT_EQ(state.ValidationError, "stock too short");
  EXPECT_EQ(state.CollisionWarnings, std::vector<std::string>{"summary"});
  EXPECT_EQ(state.KeepOutCollisionCount, 1);
  EXPECT_EQ(state.KeepOutCollisionMessages, std::vector<std::string>{"inner"});

  auto empty = MapPackResponseToBatchPackState(nullptr);
  EXPECT_FALSE(empty.IsValid);
  EXPECT_EQ(empty.ActiveProfileGroupID, "");
  EXPECT_EQ(empty.KeepOutCollisionCount, 0);
}

TEST(SessionPackLock, OneHolderPerSession) {
  auto services = Services::NewServices({});
  auto held = services->sessionStore.LockSessionPack("p1");
  std::atomic<bool> got{false};
  // The thread asks for the lock already held for "p1", so it should block inside LockSessionPack
  // and leave got false.
  std::thread waiter([&] {
    auto again = services->sessionStore.LockSessionPack("p1");
    got = true;
  });
  // Another session is not held up.
  auto other = services->sessionStore.LockSessionPack("p2");
  EXPECT_NE(other, nullptr);
  // The pause gives the waiter time to reach the lock. A lock that failed to exclude would let it
  // set got within these 200 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(got);
  // Releasing has to come before the join, because the waiter can't finish while this handle is
  // held.
  held.reset();
  waiter.join();
  EXPECT_TRUE(got);
}

}  // namespace
}  // namespace spindrake::app
