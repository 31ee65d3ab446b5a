/*
 * Checks the client's status listing from sorting to printed text. CheckRow values built by a
 * small helper go through sortForShow, worstExitCode and renderStatusTable, and statusWord and
 * shortDuration are checked apart as the source of the words in the cells. The rendered table is
 * compared byte for byte, so a change in spacing or colour codes shows up here. Output text comes
 * from plugins, so the last test makes sure that its control bytes do not get through.
 */
#include "cli/status_table.hpp"

#include <gtest/gtest.h>

namespace korvo::cli {
namespace {

// Builds a row with the fields the sorting needs. The default file is made from r.name because the
// parameter has already been moved from by then.
CheckRow row(std::string name, std::int64_t status, std::string file = "") {
  CheckRow r;
  r.name = std::move(name);
  r.status = status;
  r.file = file.empty() ? r.name + ".ini" : std::move(file);
  return r;
}

// Joins name and file so that two checks of the same name can be told apart in the expected order.
std::vector<std::string> namesOf(const std::vector<CheckRow>& rows) {
  std::vector<std::string> out;
  for (const CheckRow& r : rows) out.push_back(r.name + "/" + r.file);
  return out;
}

TEST(StatusTable, FailingChecksComeFirstThenByNameAndFile) {
  // The groups are critical, warning, other failures, then OK. Within the third group the number
  // plays no part: a-unknown (3), exit7 (7) and killed (-1) stand by name. The two dup rows differ
  // only in file and are given in the wrong order, so the file must break the tie.
  std::vector<CheckRow> rows{row("a-ok", 0), row("b-warn", 1), row("killed", -1), row("c-crit", 2),
                             row("a-unknown", 3), row("a-crit", 2), row("exit7", 7), row("dup", 2, "z.ini"),
                             row("dup", 2, "y.ini")};
  sortForShow(rows);
  EXPECT_EQ(namesOf(rows), (std::vector<std::string>{"a-crit/a-crit.ini", "c-crit/c-crit.ini", "dup/y.ini", "dup/z.ini",
                                                     "b-warn/b-warn.ini", "a-unknown/a-unknown.ini",
                                                     "exit7/exit7.ini", "killed/killed.ini", "a-ok/a-ok.ini"}));
}

TEST(StatusTable, ExitCodeIsTheWorstAsAPlugins) {
  // No checks at all gives 0. The worst is not the largest number: 3 with 1 gives 1, because a
  // warning outranks an unknown. Statuses outside 0 to 3, such as -1 and 7, count as 3.
  const std::pair<std::vector<std::int64_t>, int> cases[] = {
      {{}, 0},         {{0, 0}, 0},    {{0, 1}, 1},  {{3, 1}, 1}, {{1, 2, 3}, 2},
      {{0, 3}, 3},     {{0, -1}, 3},   {{0, 7}, 3},  {{7, 1}, 1}, {{-1, 2}, 2},
  };
  for (const auto& [statuses, expected] : cases) {
    std::vector<CheckRow> rows;
    for (std::int64_t s : statuses) rows.push_back(row("c", s));
    EXPECT_EQ(worstExitCode(rows), expected) << testing::PrintToString(statuses);
  }
}

TEST(StatusTable, WordsAndDurations) {
  const std::pair<std::int64_t, std::string> words[] = {
      {0, "OK"}, {1, "WARNING"}, {2, "CRITICAL"}, {3, "UNKNOWN"}, {-1, "KILLED"}, {4, "EXIT 4"}, {-9, "EXIT -9"}};
  for (const auto& [s, w] : words) EXPECT_EQ(statusWord(s), w);
  // At most the two largest units are shown, and a zero second unit is left out: 90061 seconds is
  // 1d 1h 1m 1s and prints as "1d1h", while 3600 prints as "1h". A time already past reads "now".
  const std::pair<std::int64_t, std::string> durations[] = {
      {-3, "now"}, {0, "now"}, {1, "1s"}, {59, "59s"}, {60, "1m"}, {61, "1m1s"}, {3600, "1h"},
      {3661, "1h1m"}, {86400, "1d"}, {90061, "1d1h"}};
  for (const auto& [s, text] : durations) EXPECT_EQ(shortDuration(s), text) << s;
}

TEST(StatusTable, ColumnsAlignAndColourOnlyTheWord) {
  CheckRow disk = row("disk", 2);
  disk.output = "DISK CRITICAL - 3% free\nsecond line";
  disk.nextRunIn = 42;
  disk.suppressed = "silenced";
  CheckRow load = row("load", 0);
  load.output = "OK";
  load.nextRunIn = 300;
  const std::vector<CheckRow> rows{disk, load};
  // Columns are as wide as their longest cell plus two spaces, and the last one is not padded. The
  // second line of disk's output is cut, and a check that is not suppressed shows "-".
  EXPECT_EQ(renderStatusTable(rows, false),
            "STATUS    NAME  NEXT  QUIET     OUTPUT\n"
            "CRITICAL  disk  42s   silenced  DISK CRITICAL - 3% free\n"
            "OK        load  5m    -         OK\n");
  // The padding follows the reset code and is counted from the visible word, so "OK" still gets
  // eight spaces; counting the escape bytes would shift the columns.
  EXPECT_EQ(renderStatusTable(rows, true),
            "STATUS    NAME  NEXT  QUIET     OUTPUT\n"
            "\x1b[1;31mCRITICAL\x1b[0m  disk  42s   silenced  DISK CRITICAL - 3% free\n"
            "\x1b[32mOK\x1b[0m        load  5m    -         OK\n");
}

TEST(StatusTable, ControlBytesInOutputNeverReachTheTerminal) {
  // The name carries control bytes as well as the output, because both are printed.
  CheckRow r = row("evil\x1b]0;x\x07", 1);
  r.output = "\x1b[2Jcleared\ttab\r\nrest";
  const std::string out = renderStatusTable({r}, false);
  // Colour is off in this call, so an escape byte found anywhere in the table could only have come
  // from the row.
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  EXPECT_EQ(out.find('\x07'), std::string::npos);
  // Escape and tab each become one space, while the carriage return and the line after it are
  // gone.
  EXPECT_NE(out.find(" [2Jcleared tab\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace korvo::cli
