// The passive checks' clocks file: what a save holds and what a load takes back.
#include "state/passive_file.hpp"

#include <gtest/gtest.h>

namespace korvo {
namespace {

// A policy with a time to live of one hour, 3600 times 10^9 nanoseconds. The LL suffix keeps the
// product in 64 bits.
CheckPolicy passiveIn(std::string file) {
  CheckPolicy p;
  p.file = std::move(file);
  p.extras.edit().ttlNs = 3600LL * 1'000'000'000;
  return p;
}

config named(std::string name) {
  config c;
  c.Name = std::move(name);
  return c;
}

TEST(PassiveFile, ClocksGoRoundByFileName) {
  CheckTable table;
  table.append(named("a"), passiveIn("a.ini"));
  table.append(named("plain"));
  table.append(named("b"), passiveIn("my job.ini"));
  PassiveStore store;
  // The pass at 5000 starts both passive clocks. The submit then moves a.ini to 7000, while the
  // start at 9000 leaves the 5000 of "my job.ini" in place.
  store.pass(table, 5000);
  store.submit({table.idAt(0), 0, ""}, 7000);
  store.start(table.idAt(2), 9000);
  const std::string text = encodePassive(store, table);
  // The file name stands last on its line, so the space in "my job.ini" needs no quoting; "-"
  // stands for a run that has not started. The check without a passive policy gets no line.
  EXPECT_EQ(text, "7000 - a.ini\n5000 9000 my job.ini\n");

  PassiveStore loaded;
  // An entry for a file the table does not have is skipped without an error.
  ASSERT_EQ(decodePassive(text + "1 - gone.ini\n", loaded, table), std::nullopt);
  ASSERT_NE(loaded.clockOf(table.idAt(0)), nullptr);
  EXPECT_EQ(loaded.clockOf(table.idAt(0))->lastMs, 7000);
  EXPECT_EQ(loaded.clockOf(table.idAt(2))->startedMs, 9000);
  EXPECT_EQ(loaded.clockOf(table.idAt(1)), nullptr);
}

TEST(PassiveFile, ALineThatIsNoEntryTakesNothing) {
  CheckTable table;
  table.append(named("a"), passiveIn("a.ini"));
  const char* bad[] = {"7000 a.ini\n", "x - a.ini\n", "7000 y a.ini\n", "7000 - \n", "7000\n"};
  for (const char* text : bad) {
    PassiveStore loaded;
    EXPECT_EQ(decodePassive(std::string("1 - a.ini\n") + text, loaded, table), "line 2 is not an entry") << text;
    EXPECT_EQ(loaded.clockOf(table.idAt(0)), nullptr) << text;
  }
}

}  // namespace
}  // namespace korvo
