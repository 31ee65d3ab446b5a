// The exposition's text: label escaping, the series of each check, the
// daemon's series and the cache of the per-check part.
#include "metrics/metrics.hpp"

#include <algorithm>
#include <ctime>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/beast/zlib/inflate_stream.hpp>
#include <boost/crc.hpp>
#include <gtest/gtest.h>

namespace korvo {
namespace {

// Returns just the escaped value with no quotes around it, as the "plain name" case shows, so the
// expected strings below can be compared byte for byte.
std::string label(std::string_view v) {
  std::string out;
  appendLabelValue(out, v);
  return out;
}

// A gzip member, read back the way a scraper does: header, deflate data,
// CRC-32 and size, members one after another.
std::string gunzip(std::string_view body) {
  // The checks here are EXPECT and not ASSERT because gtest's ASSERT macros return without a value
  // and so can't be used in a function that returns a string.
  std::string out;
  while (!body.empty()) {
    // The smallest frame is 18 bytes: a 10-byte header in front of the deflate data and an 8-byte
    // trailer behind it.
    EXPECT_GE(body.size(), 18u);
    // Magic 1f 8b, method 8 for deflate, and a flags byte of zero. With no flags set there are no
    // optional header fields, so the data starts exactly 10 bytes in. The explicit length 4 keeps
    // the final NUL in the view.
    EXPECT_EQ(body.substr(0, 4), std::string_view("\x1f\x8b\x08\x00", 4));
    body.remove_prefix(10);
    boost::beast::zlib::inflate_stream inflater;
    // One member may unpack to at most 4 MiB here. The buffer is made afresh for each member, so
    // the limit applies to a member and not to the whole body. Raise it if a test ever needs a
    // larger text.
    std::string text(1 << 22, '\0');
    boost::beast::zlib::z_params zs;
    zs.next_in = body.data();
    zs.avail_in = body.size();
    zs.next_out = text.data();
    zs.avail_out = text.size();
    boost::beast::error_code ec;
    // The whole member is inflated in one call, so a complete stream reports end_of_stream. That
    // code is the success case here, not a failure.
    inflater.write(zs, boost::beast::zlib::Flush::finish, ec);
    EXPECT_EQ(ec, boost::beast::zlib::error::end_of_stream);
    text.resize(zs.total_out);
    // The deflate data carries no length in front, so the count of bytes consumed is what shows
    // where the trailer begins. After this step body[0] is the first byte of the CRC.
    body.remove_prefix(zs.total_in);
    boost::crc_32_type crc;
    crc.process_bytes(text.data(), text.size());
    // Reads four bytes with the least significant first, starting from the highest one: 01 02 00
    // 00 gives 0x0201 = 513. The cast to unsigned char stops bytes of 0x80 and above from being
    // sign-extended into the result. It reads `body` by reference, so it must be used before the
    // trailer is removed.
    auto le32 = [&](std::size_t at) {
      std::uint32_t v = 0;
      for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(body[at + static_cast<std::size_t>(i)]);
      return v;
    };
    EXPECT_EQ(le32(0), crc.checksum());
    EXPECT_EQ(le32(4), text.size());
    // What is left is either empty, which ends the loop, or the header of the next member.
    body.remove_prefix(8);
    out += text;
  }
  return out;
}

// Bad UTF-8 is replaced byte by byte, not sequence by sequence: the three bytes ED A0 80 of a
// surrogate become three U+FFFD, and the four of F4 90 80 80 become four. A NUL is valid UTF-8 and
// passes through, which is why that case gives its length of 8; a plain literal would end at the
// NUL.
TEST(MetricsLabels, EscapesAndReplacesWhatTheFormatRefuses) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain name", "plain name"},
      {"a\"b", "a\\\"b"},
      {"back\\slash", "back\\\\slash"},
      {"two\nlines", "two\\nlines"},
      {"tab\tand\rcr", "tab\tand\rcr"},                    // only the three need escapes
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x90\xA6", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x90\xA6"},
      {"bad\xFF", "bad\xEF\xBF\xBD"},                     // a byte that never starts UTF-8
      {"cut\xE2\x82", "cut\xEF\xBF\xBD\xEF\xBF\xBD"},      // a sequence cut short
      {"over\xC0\x80", "over\xEF\xBF\xBD\xEF\xBF\xBD"},    // an overlong NUL
      {"sur\xED\xA0\x80", "sur\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"big\xF4\x90\x80\x80", "big\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // beyond U+10FFFF
      {std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
  };
  for (const auto& c : cases) EXPECT_EQ(label(c.in), c.out) << c.in;
}

// A file name is the part that separates checks of the same name, so its label text must be
// reversible. A byte that isn't UTF-8 becomes % and two hex digits, and % itself becomes %25. The
// file "a\xFF" therefore reads a%FF, while a file really called "a%FF" reads a%25FF.
TEST(MetricsLabels, FileLabelKeepsEveryFileNameApart) {
  EXPECT_EQ(fileLabelText("disk.ini"), "disk.ini");
  EXPECT_EQ(fileLabelText("caf\xC3\xA9.ini"), "caf\xC3\xA9.ini");
  EXPECT_EQ(fileLabelText("100%.ini"), "100%25.ini");
  EXPECT_EQ(fileLabelText("a\xFF"), "a%FF");
  // Names that U+FFFD alone would merge stay apart, and so do a byte and its
  // written-out form.
  const std::set<std::string> labels = {fileLabelText("a\xFF"), fileLabelText("a\xFE"), fileLabelText("a%FF"),
                                        fileLabelText("a%25FF")};
  // A set drops duplicates, so four entries mean that no two of the four names gave the same
  // label.
  EXPECT_EQ(labels.size(), 4u);
}

config check(std::string name, std::int32_t interval = 5) {
  config c;
  c.Name = std::move(name);
  c.Interval = interval;
  return c;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // getline strips the newline and yields no extra empty entry after the last one, so a text
  // ending in a newline gives exactly its lines.
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Compares whole lines, so a sample expected to be 3 is not satisfied by one that reads 30, as a
// substring search would be.
bool has(const std::vector<std::string>& ls, const std::string& line) {
  return std::find(ls.begin(), ls.end(), line) != ls.end();
}

// The rows differ on purpose. Row 0 has every counter set, row 1 was ended by a signal and has run
// once, and row 2 keeps the default status and statistics, so it stands for a check that has not
// run yet.
class CheckSeries : public ::testing::Test {
 protected:
  // Two checks share a name: the file label tells them apart.
  CheckTable table{{check("web", 60), check("dup"), check("dup", 3600)}};

  void SetUp() override {
    const char* files[] = {"web.ini", "dup-1.ini", "dup-2.ini"};
    for (std::size_t i = 0; i < table.size(); ++i) table.editPolicy(i).file = files[i];
    table.edit(0).CurrentStatus = 2;
    table.edit(1).CurrentStatus = -1;
    CheckStats& web = table.editStats(0);
    web.runs = 3;
    web.timeouts = 1;
    web.failedStarts = 2;
    web.statusChanges = 1;
    web.runsSkipped = 4;
    // Three runs of 1.5 s, 2 s and 0.25 ms add up to 3,500,250,000 ns, which the duration sum must
    // print as 3.50025 without losing the small part.
    web.durationNs = 1'500'000'000ull + 2'000'000'000ull + 250'000ull;
    // Milliseconds here, seconds in the exposition: this prints as 1700000000.123, while the whole
    // second of row 1 prints as 1700000001 with no fraction.
    web.lastRunEndMs = 1700000000123;
    CheckStats& dup = table.editStats(1);
    dup.runs = 1;
    dup.durationNs = 7'000'000'000;
    dup.lastRunEndMs = 1700000001000;
  }
};

TEST_F(CheckSeries, GivesEveryFamilyWithOneUniqueSeriesPerCheck) {
  std::string text;
  appendCheckSeries(text, table);
  const std::vector<std::string> ls = lines(text);
  const std::string web = "{check=\"web\",file=\"web.ini\"} ";
  const std::string dup1 = "{check=\"dup\",file=\"dup-1.ini\"} ";
  const std::string dup2 = "{check=\"dup\",file=\"dup-2.ini\"} ";
  for (const std::string& l : std::vector<std::string>{
           "korvo_check_status" + web + "2", "korvo_check_status" + dup1 + "-1", "korvo_check_status" + dup2 + "0",
           "korvo_check_interval_seconds" + web + "60", "korvo_check_interval_seconds" + dup2 + "3600",
           "korvo_check_runs_total" + web + "3", "korvo_check_timeouts_total" + web + "1",
           "korvo_check_failed_starts_total" + web + "2", "korvo_check_status_changes_total" + web + "1",
           "korvo_check_runs_skipped_total" + web + "4", "korvo_check_runs_skipped_total" + dup1 + "0",
           "# TYPE korvo_check_runs_skipped_total counter",
           "korvo_check_duration_seconds_sum" + web + "3.50025", "korvo_check_duration_seconds_count" + web + "3",
           "korvo_check_duration_seconds_sum" + dup1 + "7", "korvo_check_duration_seconds_sum" + dup2 + "0",
           "korvo_check_last_run_timestamp_seconds" + web + "1700000000.123",
           "korvo_check_last_run_timestamp_seconds" + dup1 + "1700000001",
           "# TYPE korvo_check_duration_seconds summary", "# TYPE korvo_check_runs_total counter",
       }) {
    EXPECT_TRUE(has(ls, l)) << l << "\n" << text;
  }
  // The check that never ran has no time of a last run.
  EXPECT_EQ(text.find("korvo_check_last_run_timestamp_seconds" + dup2), std::string::npos);

  // Every series once; every family named once by HELP and once by TYPE,
  // with its samples together below them.
  std::set<std::string> series;
  std::vector<std::string> families;
  for (const std::string& l : ls) {
    if (l.rfind("# TYPE ", 0) == 0) {
      // The name starts after the 7 characters of "# TYPE " and runs to the next space, which cuts
      // off the type.
      families.push_back(l.substr(7, l.find(' ', 7) - 7));
      continue;
    }
    if (l[0] == '#') continue;
    // Cutting at the last space removes the value, so the key is name plus labels. Two samples
    // with the same labels collide even if their values differ. The last space is the right one
    // because label values may contain spaces.
    EXPECT_TRUE(series.insert(l.substr(0, l.rfind(' '))).second) << l;
    ASSERT_FALSE(families.empty());
    // A prefix is compared, not the whole name, since the samples of the duration summary carry
    // _sum and _count after the family's name.
    EXPECT_EQ(l.rfind(families.back(), 0), 0u) << l;
  }
  EXPECT_EQ(std::set<std::string>(families.begin(), families.end()).size(), families.size());
  // Duration counts as one family although it has two series per check. Adding a family that is
  // written without actions or performance data changes this number.
  EXPECT_EQ(families.size(), 9u);
}

// The text is rendered before and after two checks get their policies. The first rendering must be
// an unchanged prefix of the second, so the action families can only come at the end, and the full
// comparison of the rest shows that neither "web" nor the check with just a hook appears there.
TEST_F(CheckSeries, ActionFamiliesFollowTheRestOnlyForChecksWithAnAction) {
  std::string without;
  appendCheckSeries(without, table);
  table.editPolicy(2).actions.edit().action = "systemctl restart dup";
  table.editPolicy(1).actions.edit().hook = "ps -ef";  // a hook alone has no action series
  ActionCounts& dup2 = table.editStats(2).actionCounts.edit();
  dup2.runs = 4;
  dup2.failures = 1;
  dup2.givenUp = 2;
  std::string with;
  appendCheckSeries(with, table);
  // An ASSERT, because the substr below relies on `with` being at least as long as `without`.
  ASSERT_EQ(with.substr(0, without.size()), without);
  const std::string dup2Labels = "{check=\"dup\",file=\"dup-2.ini\"} ";
  const std::vector<std::string> added = lines(with.substr(without.size()));
  EXPECT_EQ(added, (std::vector<std::string>{
                       "# HELP korvo_check_actions_total Actions run for the check.",
                       "# TYPE korvo_check_actions_total counter",
                       "korvo_check_actions_total" + dup2Labels + "4",
                       "# HELP korvo_check_action_failures_total Actions of the check that did not exit with code 0.",
                       "# TYPE korvo_check_action_failures_total counter",
                       "korvo_check_action_failures_total" + dup2Labels + "1",
                       "# HELP korvo_check_actions_given_up_total Actions of the check not run: its window of "
                       "actions was used up.",
                       "# TYPE korvo_check_actions_given_up_total counter",
                       "korvo_check_actions_given_up_total" + dup2Labels + "2",
                   }));
}

// Equal results mean that the cache handed out the same text object again, and different ones that
// it built a new one. The steps build on each other: the run count goes from 3 to 4 to 5, and
// later expectations depend on the earlier edits.
TEST_F(CheckSeries, CacheKeepsTheTextUntilStatisticsOrRecordsChange) {
  MetricsCache cache;
  const auto first = cache.checkSeries(table);
  // A counter's tick changes the table's JSON, not the metrics.
  schedulerPass(table.editAll());
  EXPECT_EQ(cache.checkSeries(table), first);

  table.edit(0).CurrentStatus = 0;  // a run sets a status and counts itself
  ++table.editStats(0).runs;
  const auto second = cache.checkSeries(table);
  EXPECT_NE(second, first);  // `first` is still held: the old text stays intact
  EXPECT_NE(first->find("korvo_check_runs_total{check=\"web\",file=\"web.ini\"} 3\n"), std::string::npos);
  EXPECT_NE(second->find("korvo_check_runs_total{check=\"web\",file=\"web.ini\"} 4\n"), std::string::npos);
  EXPECT_NE(second->find("korvo_check_status{check=\"web\",file=\"web.ini\"} 0\n"), std::string::npos);

  std::vector<CheckPolicy> policies(1);
  policies[0].file = "web.ini";
  // Replacing the table drops both "dup" checks and changes the interval to 120, yet the run count
  // of 4 is still there afterwards: "web" keeps its statistics across a replacement. The policies
  // go in the same order as the records, one for each.
  table.replace({check("web", 120)}, policies);
  const auto third = cache.checkSeries(table);
  EXPECT_NE(third->find("korvo_check_interval_seconds{check=\"web\",file=\"web.ini\"} 120\n"), std::string::npos);
  EXPECT_NE(third->find("korvo_check_runs_total{check=\"web\",file=\"web.ini\"} 4\n"), std::string::npos);
  EXPECT_EQ(third->find("dup"), std::string::npos);

  // The gzip form follows the text.
  const auto packed = cache.checkSeriesGzip(table);
  EXPECT_EQ(cache.checkSeriesGzip(table), packed);
  EXPECT_EQ(gunzip(*packed), *third);
  // The gzip form is asked for directly after this edit, with no call for the plain text in
  // between, so it has to notice the change by itself.
  ++table.editStats(0).runs;
  EXPECT_NE(gunzip(*cache.checkSeriesGzip(table)).find("korvo_check_runs_total{check=\"web\",file=\"web.ini\"} 5\n"),
            std::string::npos);
}

TEST(MetricsGzip, MembersReadBackAsTheTextOneAfterAnother) {
  std::string big;
  for (int i = 0; i < 20000; ++i) big += "korvo_check_runs_total{check=\"c" + std::to_string(i) + "\"} 1\n";
  // The text has 808,890 bytes, which need 13 stored blocks of up to 65,535 bytes. It also stays
  // well below the 4 MiB that gunzip can take per member.
  ASSERT_GT(big.size(), 3u * 0xFFFF);  // stored blocks: more than one
  for (const std::string& text : {std::string(), std::string("x\n"), big}) {
    for (bool compress : {true, false}) {
      const std::string member = gzipMember(text, compress);
      EXPECT_EQ(gunzip(member), text) << compress << " " << text.size();
      if (!compress) {
        // Allows 18 bytes of header and trailer plus 5 bytes of block header for each stored
        // block. For the empty text that is 23 bytes, since even no data needs one block; for the
        // big text it is 83 bytes more than the text.
        EXPECT_LE(member.size(), text.size() + 18 + 5 * (text.size() / 0xFFFF + 1));  // no deflate work
      }
    }
  }
  EXPECT_LT(gzipMember(big, true).size(), big.size() / 8);
  // Joins a compressed and a stored member, so a body can be put together from parts packed in
  // different ways.
  EXPECT_EQ(gunzip(gzipMember(big, true) + gzipMember("tail\n", false)), big + "tail\n");
}

TEST(DaemonSeries, NamesEveryCounterTheBuildAndTheProcess) {
  DaemonStats d;
  d.notifierRuns = 5;
  d.notifierFailures = 1;
  d.stateWrites = 7;
  d.stateWriteFailures = 2;
  d.commandsRunning = 3;
  d.commandsWaiting = 4;
  const ProcessStats p = readProcessStats();
  std::string text;
  // The quote inside the commit shows that build labels are escaped like those of a check.
  appendDaemonSeries(text, d, p, "v1.2.3", "abc\"def");
  const std::vector<std::string> ls = lines(text);
  for (const char* l : {"korvo_notifier_runs_total 5", "korvo_notifier_failures_total 1", "korvo_state_writes_total 7",
                        "korvo_state_write_failures_total 2", "korvo_commands_running 3", "korvo_commands_waiting 4",
                        "korvo_build_info{version=\"v1.2.3\",commit=\"abc\\\"def\"} 1",
                        "# TYPE process_cpu_seconds_total counter", "# TYPE process_start_time_seconds gauge"}) {
    EXPECT_TRUE(has(ls, l)) << l << "\n" << text;
  }
  // The process as /proc and the limits show it.
  ASSERT_TRUE(p.residentBytes && p.virtualBytes && p.openFds && p.maxFds && p.cpuSeconds && p.startTimeSeconds);
  EXPECT_GT(*p.residentBytes, 0u);
  EXPECT_GE(*p.virtualBytes, *p.residentBytes);
  // Standard input, output and error are open in an ordinary test run, hence at least three.
  EXPECT_GE(*p.openFds, 3u);
  const double now = static_cast<double>(std::time(nullptr));
  // The extra second allows for rounding between the two clocks. The lower bound of one hour
  // catches a start time in the wrong unit or counted from boot instead of from the epoch.
  EXPECT_LE(*p.startTimeSeconds, now + 1);
  EXPECT_GT(*p.startTimeSeconds, now - 3600);
  // Within a second a scrape gets the readings of the one before; then new ones.
  ProcessReadings readings;
  // The time is passed in, so the test can step over the one-second limit without sleeping.
  const auto t0 = std::chrono::steady_clock::now();
  const double cpu = *readings.at(t0).cpuSeconds;
  const std::clock_t spinFrom = std::clock();
  // Burns 50 ms of processor time, which std::clock measures and a sleep would not use. Without it
  // the CPU reading might not have moved, and the last comparison could fail although a fresh
  // reading was taken.
  while (std::clock() - spinFrom < CLOCKS_PER_SEC / 20) {
  }
  // At 999 ms the old value comes back despite the time just burnt; at exactly 1 s the reading is
  // taken anew.
  EXPECT_EQ(*readings.at(t0 + std::chrono::milliseconds(999)).cpuSeconds, cpu);
  EXPECT_GT(*readings.at(t0 + std::chrono::seconds(1)).cpuSeconds, cpu);
}

}  // namespace
}  // namespace korvo

namespace korvo {
namespace {

// A check as a run leaves it: the performance data parsed from its output.
void ran(CheckTable& table, std::size_t i, std::string_view output, std::size_t maxItems = 64) {
  CheckPerfdata& s = table.editStats(i).perfdata.edit();
  // `latest` is replaced by each run while the skipped and dropped counts add up, as counters must
  // not fall. `seen` stays true once a run has printed any performance data, even data that was
  // skipped or dropped.
  s.latest = parsePerfdata(output, maxItems);
  s.skipped += s.latest.skipped;
  s.dropped += s.latest.dropped;
  s.seen = s.seen || !s.latest.items.empty() || s.latest.skipped || s.latest.dropped;
}

TEST(CheckLabels, WithoutLabelsOrPerformanceDataTheExpositionIsAsBefore) {
  CheckTable table{{check("web", 60)}};
  table.editPolicy(0).file = "web.ini";
  table.edit(0).Output = "OK - no bar here";
  CheckStats& s = table.editStats(0);
  s.runs = 2;
  s.durationNs = 1'250'000'000;
  s.lastRunEndMs = 1700000000000;
  // A bar followed by blanks yields no items, nothing skipped and nothing dropped, so `seen` stays
  // false and no performance data family may show up.
  ran(table, 0, "OK - no bar here |  ");
  std::string text;
  appendCheckSeries(text, table);
  const std::string l = "{check=\"web\",file=\"web.ini\"} ";
  // Compares the complete text, so the order of families, the help wording and the number format
  // are all fixed here. Any change to them, however small, must be made in this string too.
  EXPECT_EQ(text,
            "# HELP korvo_check_status Status the check's latest run left: the plugin's exit code, -1 when a signal "
            "ended it.\n# TYPE korvo_check_status gauge\nkorvo_check_status" + l + "0\n"
            "# HELP korvo_check_interval_seconds Seconds between two runs of the check.\n"
            "# TYPE korvo_check_interval_seconds gauge\nkorvo_check_interval_seconds" + l + "60\n"
            "# HELP korvo_check_runs_total Runs of the check whose plugin started and ended.\n"
            "# TYPE korvo_check_runs_total counter\nkorvo_check_runs_total" + l + "2\n"
            "# HELP korvo_check_timeouts_total Runs of the check ended by its time limit.\n"
            "# TYPE korvo_check_timeouts_total counter\nkorvo_check_timeouts_total" + l + "0\n"
            "# HELP korvo_check_failed_starts_total Runs of the check whose plugin could not be started.\n"
            "# TYPE korvo_check_failed_starts_total counter\nkorvo_check_failed_starts_total" + l + "0\n"
            "# HELP korvo_check_status_changes_total Runs of the check that changed its status.\n"
            "# TYPE korvo_check_status_changes_total counter\nkorvo_check_status_changes_total" + l + "0\n"
            "# HELP korvo_check_runs_skipped_total Runs of the check not queued: it fell due while its previous "
            "run still waited for its start.\n"
            "# TYPE korvo_check_runs_skipped_total counter\nkorvo_check_runs_skipped_total" + l + "0\n"
            "# HELP korvo_check_duration_seconds Wall time of the check's plugin runs.\n"
            "# TYPE korvo_check_duration_seconds summary\nkorvo_check_duration_seconds_sum" + l + "1.25\n"
            "korvo_check_duration_seconds_count" + l + "2\n"
            "# HELP korvo_check_last_run_timestamp_seconds Unix time at which the check's latest run ended; "
            "absent until it has run.\n# TYPE korvo_check_last_run_timestamp_seconds gauge\n"
            "korvo_check_last_run_timestamp_seconds" + l + "1700000000\n");
}

TEST(CheckLabels, ReachEverySeriesOfTheirCheck) {
  CheckTable table{{check("disk"), check("load")}};
  table.editPolicy(0).file = "disk.ini";
  table.editPolicy(0).extras.edit().labels = {{"severity", "page"}, {"team", "o\"ps\\"}};
  table.editPolicy(1).file = "load.ini";
  // One millisecond is enough to count as a run, which adds the last-run series to those checked
  // below.
  table.editStats(0).lastRunEndMs = 1;
  ran(table, 0, "DISK OK | /=1MB;2;3;0;4");
  ran(table, 1, "LOAD OK | load1=0.5");
  std::string text;
  appendCheckSeries(text, table);
  const std::string disk = "check=\"disk\",file=\"disk.ini\",severity=\"page\",team=\"o\\\"ps\\\\\"";
  std::size_t diskSeries = 0;
  for (const std::string& l : lines(text)) {
    if (l[0] == '#') continue;
    if (l.find("check=\"disk\"") != std::string::npos) {
      ++diskSeries;
      const std::size_t at = l.find("{" + disk);
      ASSERT_NE(at, std::string::npos) << l;
      // The character after the check's own labels must close the set or go on with more, as in
      // the performance data series with their label and unit. Anything else would mean that the
      // last value was cut or extended.
      const char next = l[at + 1 + disk.size()];
      EXPECT_TRUE(next == '}' || next == ',') << l;
    } else {
      EXPECT_EQ(l.find("severity"), std::string::npos) << l;
    }
  }
  // The families without performance data give a check that has run 10 series: eight with one each
  // and the duration with two. More than 10 proves that performance data series were among those
  // examined.
  EXPECT_GT(diskSeries, 10u);
  std::string pairs;
  // The pairs come without braces, so a caller can add its own labels behind them.
  appendCheckLabels(pairs, table.read(0), table.policies()[0]);
  EXPECT_EQ(pairs, disk);
}

TEST(PerfdataSeries, GivesEachItemWithItsThresholdsInBaseUnits) {
  CheckTable table{{check("disk"), check("quiet"), check("odd"), check("many")}};
  const char* files[] = {"disk.ini", "quiet.ini", "odd.ini", "many.ini"};
  for (std::size_t i = 0; i < table.size(); ++i) table.editPolicy(i).file = files[i];
  // The first check covers the conversions: 2643MB is 2643 * 1048576 = 2771386368 bytes, 250ms is
  // 0.25 seconds, and the warning range "1:" in ms has the low end 0.001 and no high end. The
  // plain 5182 means 0 to 5182, so it gives two bounds. The unit c marks a counter, which goes to
  // the _total family.
  ran(table, 0,
      "DISK OK | /=2643MB;5182;5782;0;6090 'free inodes'=83%;@10:20;~:5 t=250ms;1:;; bytes=1234c;;;0 x=U;1");
  // Two items are skipped: the word without a value and the second x, whose label is already
  // taken.
  ran(table, 2, "ODD | garbage 'a\xFF'=1 x=1 x=2");
  // With a limit of 2 the third item is well formed but dropped, and it counts as dropped, not as
  // skipped.
  ran(table, 3, "| a=1 b=2 c=3", 2);
  std::string text;
  appendCheckSeries(text, table);
  const std::string disk = "check=\"disk\",file=\"disk.ini\"";
  // Leaves the label set open, so that the callers can close it or first add a bound.
  const auto item = [&](std::string_view label, std::string_view unit) {
    return disk + ",label=\"" + std::string(label) + "\",unit=\"" + std::string(unit) + "\"";
  };
  const std::vector<std::string> ls = lines(text);
  for (const std::string& l : std::vector<std::string>{
           "# TYPE korvo_check_perfdata gauge",
           "korvo_check_perfdata{" + item("/", "bytes") + "} 2771386368",
           "korvo_check_perfdata{" + item("free inodes", "percent") + "} 83",
           "korvo_check_perfdata{" + item("t", "seconds") + "} 0.25",
           "# TYPE korvo_check_perfdata_total counter",
           "korvo_check_perfdata_total{" + item("bytes", "") + "} 1234",
           "korvo_check_perfdata_warning{" + item("/", "bytes") + ",bound=\"low\"} 0",
           "korvo_check_perfdata_warning{" + item("/", "bytes") + ",bound=\"high\"} 5433720832",
           "korvo_check_perfdata_critical{" + item("/", "bytes") + ",bound=\"high\"} 6062866432",
           "korvo_check_perfdata_warning{" + item("free inodes", "percent") + ",bound=\"low\"} 10",
           "korvo_check_perfdata_warning{" + item("free inodes", "percent") + ",bound=\"high\"} 20",
           "korvo_check_perfdata_critical{" + item("free inodes", "percent") + ",bound=\"high\"} 5",
           "korvo_check_perfdata_warning{" + item("t", "seconds") + ",bound=\"low\"} 0.001",
           "korvo_check_perfdata_warning{" + item("x", "") + ",bound=\"high\"} 1",
           "korvo_check_perfdata_min{" + item("/", "bytes") + "} 0",
           "korvo_check_perfdata_max{" + item("/", "bytes") + "} 6385827840",
           "korvo_check_perfdata_min{" + item("bytes", "") + "} 0",
           // Not UTF-8 in a label: replaced, as in a check's name.
           "korvo_check_perfdata{check=\"odd\",file=\"odd.ini\",label=\"a\xEF\xBF\xBD\",unit=\"\"} 1",
           "korvo_check_perfdata_skipped_total{" + disk + "} 0",
           "korvo_check_perfdata_skipped_total{check=\"odd\",file=\"odd.ini\"} 2",
           "korvo_check_perfdata_dropped_total{check=\"many\",file=\"many.ini\"} 1",
           "korvo_check_perfdata_dropped_total{check=\"odd\",file=\"odd.ini\"} 0",
       }) {
    EXPECT_TRUE(has(ls, l)) << l << "\n" << text;
  }
  // An unknown value has no sample, an open end no bound, an inside range
  // its ends; the check that printed none has no perfdata series at all.
  EXPECT_EQ(text.find("korvo_check_perfdata{" + item("x", "")), std::string::npos);
  EXPECT_EQ(text.find("korvo_check_perfdata_critical{" + item("free inodes", "percent") + ",bound=\"low\"}"),
            std::string::npos);
  EXPECT_EQ(text.find("korvo_check_perfdata_warning{" + item("t", "seconds") + ",bound=\"high\"}"), std::string::npos);
  for (const std::string& l : ls) {
    // The check named quiet still has its status and other regular series, so only the performance
    // data families are examined.
    if (l.rfind("korvo_check_perfdata", 0) == 0) {
      EXPECT_EQ(l.find("check=\"quiet\""), std::string::npos) << l;
    }
  }
  // Each family once, every series once.
  std::set<std::string> series, families;
  for (const std::string& l : ls) {
    if (l.rfind("# TYPE ", 0) == 0) {
      EXPECT_TRUE(families.insert(l).second) << l;
    } else if (l[0] != '#') {
      // HELP lines match neither branch. As above, the value is cut off, so a repeated label set
      // fails even with another value.
      EXPECT_TRUE(series.insert(l.substr(0, l.rfind(' '))).second) << l;
    }
  }
}

}  // namespace
}  // namespace korvo
