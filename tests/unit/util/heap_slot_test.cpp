// The heap slot: reads never make the value, writes do, and copies never share it.
#include "util/heap_slot.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace korvo {
namespace {

// The non-empty default name lets a test tell a default-constructed Part from one with a blank
// name.
struct Part {
  std::string name = "default";
  std::vector<int> values;
};

TEST(HeapSlot, AReadGivesTheDefaultsWithoutMakingTheValue) {
  // One slot is const and the other is not, so reads through both kinds of access must leave
  // holds() false.
  const HeapSlot<Part> empty;
  HeapSlot<Part> other;
  EXPECT_EQ(empty->name, "default");
  EXPECT_TRUE((*other).values.empty());
  EXPECT_EQ(&*empty, &*other) << "every empty slot reads one shared instance";
  EXPECT_FALSE(empty.holds());
  EXPECT_FALSE(other.holds());

  other.edit().values.push_back(1);
  ASSERT_TRUE(other.holds());
  EXPECT_EQ(other->name, "default") << "made with the defaults";
  other.edit().values.push_back(2);
  EXPECT_EQ(other->values, (std::vector<int>{1, 2})) << "a second edit writes the same value";
  // Had the first edit written to the shared instance, this would read {1}.
  EXPECT_TRUE(empty->values.empty()) << "the shared defaults are never written";
}

TEST(HeapSlot, CopiesAreDeepAndMovesTakeTheValue) {
  HeapSlot<Part> a;
  a = Part{"a", {1}};
  HeapSlot<Part> copied(a);
  HeapSlot<Part> assigned;
  assigned = a;
  // Both edits come after both copies, so a value shared with either would show up in a's name or
  // values.
  copied.edit().values.push_back(2);
  assigned.edit().name = "b";
  EXPECT_EQ(a->name, "a");
  EXPECT_EQ(a->values, (std::vector<int>{1}));
  EXPECT_EQ(copied->values, (std::vector<int>{1, 2}));
  EXPECT_EQ(assigned->name, "b");

  const HeapSlot<Part> none;
  // Starts with a's value, so the assignment has something to drop.
  HeapSlot<Part> fromEmpty(a);
  fromEmpty = none;
  EXPECT_FALSE(fromEmpty.holds()) << "copying an empty slot empties the target";

  // Moved last, because the checks and copies above still need a's value.
  HeapSlot<Part> moved(std::move(a));
  EXPECT_EQ(moved->name, "a");
}

}  // namespace
}  // namespace korvo
