// Saving the table (through real files in scratch directories), the merge by name, and the
// loading step as its log lines show it.
#include "state/state_file.hpp"

#include <csignal>
#include <regex>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "state/state_decoder.hpp"
#include "support/test_support.hpp"

namespace korvo {
namespace {

using korvo::testing::readFile;
using korvo::testing::ScratchDir;
using korvo::testing::StderrCapture;
using korvo::testing::writeFile;

// Builds small tables of checks, hands them to writeStateFile, loadState or runStateLoadingStep,
// and compares the result with the bytes on disk, the records in the table or the lines on stderr.
// A save reports success as an empty optional and failure as the error text, so tests compare that
// value directly. The test suites are aliases of one fixture, which gives each test its own
// scratch directory, table and counters. The default output text marks a check that no saved
// record has touched, which the merge tests rely on. The last test joins both halves: save, reset,
// load, compare.
config check(std::string name, std::string output = "Waiting for output") {
  config c;
  c.Name = std::move(name);
  c.Output = std::move(output);
  return c;
}

// Each test starts from an empty table of its own and a known umask, and puts the umask back.
class StateFileTest : public ::testing::Test {
 protected:
  // umask sets the new mask and returns the old one, so a single call does both jobs. The mask
  // belongs to the whole process, so tests that change it midway rely on TearDown to undo that.
  void SetUp() override { savedMask_ = ::umask(022); }
  void TearDown() override { ::umask(savedMask_); }

  // Follows symlinks, so for a link this is the target's mode. The mask drops the file type bits
  // and keeps the permission, setuid, setgid and sticky bits. If stat fails the test is marked
  // failed and the zeroed struct yields 0.
  static mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  // lstat looks at the link itself, so a dangling or looping link still counts as one. A missing
  // path gives false.
  static bool isSymlink(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  }

  ScratchDir dir_;
  CheckTable table;
  DaemonStats stats;

 private:
  mode_t savedMask_ = 022;
};

using WriteStateFile = StateFileTest;

TEST_F(WriteStateFile, EmptyTableIsWrittenAsNull) {
  const std::string path = dir_ / "state.json";
  EXPECT_EQ(writeStateFile(table, stats, path), std::nullopt);
  EXPECT_EQ(readFile(path), "null");
  // The listing must hold the state file alone, which also shows that the temporary file is gone
  // after a good save.
  EXPECT_EQ(dir_.entries(), std::vector<std::string>{"state.json"});
}

TEST_F(WriteStateFile, ReplacesALongerFileWithExactlyTheTable) {
  const std::string path = dir_ / "state.json";
  // The first save is over 100000 bytes and the second a small fraction of that. A rewrite that
  // did not cut the old length would leave a tail of x's, which the whole-file comparison below
  // would catch.
  table = {check("a", std::string(100000, 'x')), check("b")};
  ASSERT_EQ(writeStateFile(table, stats, path), std::nullopt);
  table = {check("a", "short")};
  ASSERT_EQ(writeStateFile(table, stats, path), std::nullopt);
  EXPECT_EQ(readFile(path), encodeTable(table.records()));
  EXPECT_EQ(dir_.entries(), std::vector<std::string>{"state.json"});
}

// A save that cannot be written whole (a full disk, here a file size limit) must not cost the last
// good file: the temporary file goes, the old file stays byte for byte, and the error names the
// step that failed. Once the limit is lifted the next save goes through.
TEST_F(WriteStateFile, FailedWriteLeavesTheOldFileAndNoTemporaryFile) {
  const std::string path = dir_ / "state.json";
  table = {check("a")};
  ASSERT_EQ(writeStateFile(table, stats, path), std::nullopt);
  const std::string good = readFile(path);

  // The output alone is 65536 bytes, far over the 4096-byte limit set below, so this save cannot
  // be written whole.
  table.edit(0).Output = std::string(64 * 1024, 'x');
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // The default action of SIGXFSZ ends the process, which would take the whole test run with it.
  // The previous handler is kept so it can be put back.
  const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
  struct rlimit small = saved;
  // Only the soft limit is lowered. With the hard limit left alone, even an unprivileged process
  // may raise the soft one again afterwards.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The result is only stored here and checked once the limit and the handler are back: an ASSERT
  // that failed earlier would return from the test and leave both changed for the tests after it.
  const auto err = writeStateFile(table, stats, path);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, oldHandler);

  ASSERT_TRUE(err);
  // The path in the error is that of the temporary file beside the target, with three numbers that
  // vary from save to save, so they are matched by pattern.
  EXPECT_TRUE(std::regex_match(*err, std::regex("write " + dir_.path() + R"(/\.state\.json\.tmp-\d+-\d+-\d+: file too large)")))
      << *err;
  EXPECT_EQ(readFile(path), good);
  EXPECT_EQ(dir_.entries(), std::vector<std::string>{"state.json"});

  // The table still holds the large output, so this is the very save that failed before, now
  // without the limit.
  ASSERT_EQ(writeStateFile(table, stats, path), std::nullopt);
  EXPECT_EQ(readFile(path), encodeTable(table.records()));
  // Every save is counted for the metrics, the failed one also as a failure.
  EXPECT_EQ(stats.stateWrites, 3u);
  // The three saves are the first good one, the one over the limit and the repeat; just the middle
  // one failed.
  EXPECT_EQ(stats.stateWriteFailures, 1u);
}

TEST_F(WriteStateFile, NewFileGets0644LessTheUmask) {
  // The expected modes are 0644 for 022, 0600 for 077, 0640 for 027 and 0644 for 0.
  for (mode_t mask : {022, 077, 027, 0}) {
    // A separate name per mask keeps each file new; an existing file would keep its mode instead.
    // The number is printed in decimal, so mask 022 gives new18.
    const std::string path = dir_ / ("new" + std::to_string(mask));
    ::umask(mask);
    ASSERT_EQ(writeStateFile(table, stats, path), std::nullopt);
    EXPECT_EQ(modeOf(path), 0644 & ~mask) << "umask " << std::oct << mask;
  }
}

TEST_F(WriteStateFile, ExistingFileKeepsItsMode) {
  struct Case {
    mode_t before;
    mode_t mask;
  };
  // Each mode differs from what a new file would get under the same mask: 0644 for 022, 0600 for
  // 077 and 0644 for 0. A save that applied the rule for new files would therefore fail in every
  // case.
  for (const Case c : {Case{0600, 022}, Case{0664, 077}, Case{0640, 0}}) {
    const std::string path = dir_ / "state.json";
    writeFile(path, "old");
    // chmod ignores the umask, so the starting mode is exact even though the previous round left
    // another mask in force.
    ASSERT_EQ(::chmod(path.c_str(), c.before), 0);
    ::umask(c.mask);
    ASSERT_EQ(writeStateFile(table, stats, path), std::nullopt);
    EXPECT_EQ(modeOf(path), c.before) << std::oct << c.before;
    EXPECT_EQ(readFile(path), "null");
  }
}

TEST_F(WriteStateFile, ExistingFileKeepsItsOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another owner";
  const std::string path = dir_ / "state.json";
  writeFile(path, "old");
  // The user and group ids differ from each other, so swapping them would show, and neither is
  // root's 0, which a file newly made by this process would have as its owner. Numeric ids need no
  // matching account.
  ASSERT_EQ(::chown(path.c_str(), 4321, 4322), 0);
  ASSERT_EQ(writeStateFile(table, stats, path), std::nullopt);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 4322u);
}

TEST_F(WriteStateFile, SymlinkStaysAndItsTargetGetsTheTable) {
  table = {check("a")};
  const std::string expected = encodeTable(table.records());
  ASSERT_EQ(::mkdir((dir_ / "real").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir_ / "links").c_str(), 0755), 0);
  writeFile(dir_ / "real/state.json", "old");
  // 0600 is not what a new file gets under the fixture's umask (0644), so the mode check below
  // shows that the target's mode was carried over through the link.
  ASSERT_EQ(::chmod((dir_ / "real/state.json").c_str(), 0600), 0);

  // An absolute link, and a chain of relative links resolved from each link's own directory.
  ASSERT_EQ(::symlink((dir_ / "real/state.json").c_str(), (dir_ / "abs").c_str()), 0);
  // Read from links/, this leads to real/state.json; read from the scratch directory it would
  // point outside it. The link named first goes through this one, so both steps of the chain must
  // be resolved correctly.
  ASSERT_EQ(::symlink("../real/state.json", (dir_ / "links/second").c_str()), 0);
  ASSERT_EQ(::symlink("links/second", (dir_ / "first").c_str()), 0);
  for (const char* link : {"abs", "first"}) {
    // Puts the old text back, so the second round cannot pass on the bytes the first one wrote.
    writeFile(dir_ / "real/state.json", "old");
    ASSERT_EQ(writeStateFile(table, stats, dir_ / link), std::nullopt) << link;
    EXPECT_TRUE(isSymlink(dir_ / link)) << link;
    EXPECT_TRUE(isSymlink(dir_ / "links/second"));
    EXPECT_EQ(readFile(dir_ / "real/state.json"), expected) << link;
    EXPECT_EQ(modeOf(dir_ / "real/state.json"), 0600u) << link;
  }

  // A dangling link: the file it names is created.
  ASSERT_EQ(::symlink("real/fresh.json", (dir_ / "dangling").c_str()), 0);
  // The directory real exists and just the last part of the path is missing, so the file can be
  // created. The link must survive this too.
  ASSERT_EQ(writeStateFile(table, stats, dir_ / "dangling"), std::nullopt);
  EXPECT_TRUE(isSymlink(dir_ / "dangling"));
  EXPECT_EQ(readFile(dir_ / "real/fresh.json"), expected);

  // The listing reaches into subdirectories, so it would show a temporary file left beside a link
  // as well as one beside the target.
  EXPECT_EQ(dir_.entries(), (std::vector<std::string>{"abs", "dangling", "first", "links", "links/second", "real",
                                                      "real/fresh.json", "real/state.json"}));
}

TEST_F(WriteStateFile, UnwritablePathsReportThePlainRewriteError) {
  ASSERT_EQ(::mkdir((dir_ / "adir").c_str(), 0755), 0);
  writeFile(dir_ / "afile", "x");
  // A link to itself, which can never be resolved.
  ASSERT_EQ(::symlink("loop", (dir_ / "loop").c_str()), 0);
  // Unlike the dangling link of the test above, this one leads into a directory that does not
  // exist, so no file can be created there. The error names the path that was passed in, not the
  // link's target.
  ASSERT_EQ(::symlink("missing/state.json", (dir_ / "nowhere").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", (dir_ / "zero").c_str()), 0);
  struct Case {
    std::string path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {dir_ / "adir", "open " + (dir_ / "adir") + ": is a directory"},
      {dir_ / "adir/", "open " + (dir_ / "adir/") + ": is a directory"},
      {dir_ / "missing/state.json", "open " + (dir_ / "missing/state.json") + ": no such file or directory"},
      {dir_ / "afile/state.json", "open " + (dir_ / "afile/state.json") + ": not a directory"},
      {dir_ / "loop", "open " + (dir_ / "loop") + ": too many levels of symbolic links"},
      {dir_ / "nowhere", "open " + (dir_ / "nowhere") + ": no such file or directory"},
      {"", "open : no such file or directory"},
      // Never opened: a FIFO without a reader would hold the daemon up for ever.
      {dir_ / "fifo", "open " + (dir_ / "fifo") + ": not a regular file"},
      {dir_ / "zero", "open " + (dir_ / "zero") + ": not a regular file"},
  };
  table = {check("a")};
  // A save that succeeded would return an empty optional, which is unequal to every string, so it
  // fails the comparison as well.
  for (const Case& c : cases) EXPECT_EQ(writeStateFile(table, stats, c.path), c.error);
  EXPECT_EQ(dir_.entries(), (std::vector<std::string>{"adir", "afile", "fifo", "loop", "nowhere", "zero"}));
}

TEST_F(WriteStateFile, FileInAReadOnlyDirectoryIsStillRewrittenInPlace) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into any directory";
  const std::string path = dir_ / "ro/state.json";
  ASSERT_EQ(::mkdir((dir_ / "ro").c_str(), 0755), 0);
  writeFile(path, "old");
  // Without write permission on the directory no temporary file can be created in it and nothing
  // renamed. The file itself stays writable to its owner, so its contents can still be replaced.
  ASSERT_EQ(::chmod((dir_ / "ro").c_str(), 0555), 0);
  table = {check("a")};
  EXPECT_EQ(writeStateFile(table, stats, path), std::nullopt);
  EXPECT_EQ(readFile(path), encodeTable(table.records()));
  // A file that does not exist yet has nothing to rewrite in place, and creating it needs the
  // directory permission taken away above.
  EXPECT_EQ(writeStateFile(table, stats, dir_ / "ro/new.json"),
            "open " + (dir_ / "ro/new.json") + ": permission denied");
  ::chmod((dir_ / "ro").c_str(), 0755);
  EXPECT_EQ(dir_.entries(), (std::vector<std::string>{"ro", "ro/state.json"}));
}

using LoadState = StateFileTest;

TEST_F(LoadState, NamesMatchByteForByteAndEmptyNamesMatch) {
  table = {check("Web"), check(""), check("web ")};
  config saved = check("Web", "saved");
  saved.Counter = 3;
  config savedEmpty = check("", "for the empty name");
  config savedLower = check("web", "lower");
  // The saved records are in another order than the checks, so a merge by position would give
  // wrong outputs.
  loadState(table, {savedLower, saved, savedEmpty});
  EXPECT_EQ(table.read(0).Output, "saved");
  EXPECT_EQ(table.read(0).Counter, 3);
  EXPECT_EQ(table.read(1).Output, "for the empty name");
  // This check's name ends in a space. The saved name without the space must not match it, nor the
  // capitalised one.
  EXPECT_EQ(table.read(2).Output, "Waiting for output");
}

TEST_F(LoadState, LastSavedRecordWinsAndEveryCheckOfTheNameGetsIt) {
  table = {check("a"), check("b"), check("a")};
  config first = check("a", "first");
  first.Status = 1;
  config last = check("a", "last");
  last.Status = 2;
  last.CurrentStatus = -1;
  // The record for z names no check in the table, so nothing may take its output. The two records
  // for a lie on either side of it, and the later one must win.
  loadState(table, {first, check("z", "nobody"), last});
  for (std::size_t i : {0u, 2u}) {
    EXPECT_EQ(table.read(i).Output, "last");
    EXPECT_EQ(table.read(i).Status, 2);
    EXPECT_EQ(table.read(i).CurrentStatus, -1);
  }
  // No saved record is named b, so its whole encoding must equal that of a freshly made check.
  EXPECT_EQ(encodeRecord(table.read(1)), encodeRecord(check("b")));
}

TEST_F(LoadState, NameOnlyRecordResetsTheRunFieldsToZero) {
  config c = check("a", "running");
  c.Counter = 3;
  c.Status = 2;
  c.CurrentStatus = 1;
  table = {c};
  // Fields missing from the saved JSON decode to zero or empty text, and the merge copies those as
  // well. A record with just a name therefore clears the running values instead of leaving them.
  const Result<std::vector<config>> loaded = decodeState(R"([{"Name":"a"}])");
  ASSERT_TRUE(loaded);
  loadState(table, *loaded);
  EXPECT_EQ(table.read(0).Counter, 0);
  EXPECT_EQ(table.read(0).Status, 0);
  EXPECT_EQ(table.read(0).CurrentStatus, 0);
  EXPECT_EQ(table.read(0).Output, "");
}

TEST_F(LoadState, OnlyTheFourRunFieldsAreCopied) {
  config c = check("a");
  c.Plugin = "p";
  c.Argument = "arg";
  c.Interval = 10;
  c.Description = "d";
  c.Notify = {"n"};
  c.WarningThreshold = "1";
  c.CriticalThreshold = "2";
  c.FlowOperator = "downwards";
  c.Hostname = "h";
  table = {c};
  // The saved record differs from the check in every field except the name, so any field copied by
  // mistake changes the encoding compared at the end.
  const Result<std::vector<config>> loaded =
      decodeState(R"([{"Name":"a","Plugin":"x","Argument":"x","Interval":99,"Description":"x",)"
                  R"("Notify":["x"],"Output":"o","Counter":4,"Status":5,"CurrentStatus":6,)"
                  R"("WarningThreshold":"x","CriticalThreshold":"x","FlowOperator":"x","Hostname":"x"}])");
  ASSERT_TRUE(loaded);
  loadState(table, *loaded);
  // Starts from the check as configured and changes just the run fields, so one comparison of
  // encodings covers both what must be copied and what must stay.
  config expected = c;
  expected.Output = "o";
  expected.Counter = 4;
  expected.Status = 5;
  expected.CurrentStatus = 6;
  EXPECT_EQ(encodeRecord(table.read(0)), encodeRecord(expected));
}

using StateLoadingStep = StateFileTest;

TEST_F(StateLoadingStep, LogsWhatHappenedAndMergesOnlyOnSuccess) {
  ASSERT_EQ(::mkdir((dir_ / "adir").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", (dir_ / "zero").c_str()), 0);
  struct Case {
    const char* label;
    const char* content;  // nullptr: no file is made
    std::string path;
    std::vector<std::string> lines;
    // False also for null and an empty array: they load successfully and log it, but hold no
    // record to merge.
    bool merged;
  };
  const std::string file = dir_ / "state.json";
  // In the case with one bad record the first record is sound and matches the check, so a counter
  // still at 0 shows that a decoding error discards the whole file and not just the faulty record.
  const std::vector<Case> cases = {
      {"missing", nullptr, file, {"Unable to load state from file: open " + file + ": no such file or directory"}, false},
      {"directory", nullptr, dir_ / "adir", {"Unable to load state from file: read " + (dir_ / "adir") + ": is a directory"}, false},
      {"empty path", nullptr, "", {"Unable to load state from file: open : no such file or directory"}, false},
      {"fifo", nullptr, dir_ / "fifo", {"Unable to load state from file: open " + (dir_ / "fifo") + ": not a regular file"}, false},
      {"zero device", nullptr, dir_ / "zero", {"Unable to load state from file: open " + (dir_ / "zero") + ": not a regular file"}, false},
      {"empty file", "", file, {"Unable to decode JSON from state data: unexpected end of JSON input"}, false},
      {"one bad record", R"([{"Name":"a","Counter":1},{"Name":"b","Counter":1.5}])", file,
       {"Unable to decode JSON from state data: cannot unmarshal number 1.5 into field Counter of type int32"}, false},
      {"trailing text", R"([{"Name":"a","Counter":1}]])", file,
       {"Unable to decode JSON from state data: invalid character ']' after top-level value"}, false},
      {"null", "null", file, {"Loading state completed", "Loaded state from " + file}, false},
      {"empty array", " [] ", file, {"Loading state completed", "Loaded state from " + file}, false},
      {"sound", R"([{"Name":"a","Counter":1,"Unknown":[1]}])", file,
       {"Loading state completed", "Loaded state from " + file}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ::unlink(file.c_str());
    if (c.content) writeFile(file, c.content);
    // A fresh check for each case, so values merged or left by one case cannot decide the next.
    table = {check("a")};
    StderrCapture log;
    runStateLoadingStep(table, c.path);
    EXPECT_EQ(log.lines(), c.lines);
    EXPECT_EQ(table.read(0).Counter, c.merged ? 1 : 0);
    // The sound record has no output, so a merge clears the text; without a merge the default
    // stays.
    EXPECT_EQ(table.read(0).Output, c.merged ? "" : "Waiting for output");
  }
}

// A save killed between creating its temporary file and the rename leaves that file behind; the
// next start removes it (beside the file a link leads to), and nothing else.
TEST_F(StateLoadingStep, RemovesTheTemporaryFilesOfSavesCutShort) {
  ASSERT_EQ(::mkdir((dir_ / "real").c_str(), 0755), 0);
  // A directory whose name fits the temporary file pattern; it must survive the cleaning.
  ASSERT_EQ(::mkdir((dir_ / "real/.state.json.tmp-7-8-9").c_str(), 0755), 0);
  writeFile(dir_ / "real/state.json", "null");
  // The daemon is given the link, while the leftovers lie in real/, so the cleaning has to look
  // beside the resolved target.
  ASSERT_EQ(::symlink("real/state.json", (dir_ / "state.json").c_str()), 0);
  for (const char* name : {".state.json.tmp-123-1-456", ".state.json.tmp-9-99-999999"})
    writeFile(dir_ / ("real/" + std::string(name)), "[{\"Na");
  // Near misses that must stay: two numbers instead of three, a trailing letter, no leading dot,
  // another file's name, and nothing before the first number's dash.
  for (const char* name : {".state.json.tmp-1-2", ".state.json.tmp-1-2-3x", "state.json.tmp-1-2-3",
                           ".other.json.tmp-1-2-3", ".state.json.tmp--1-2"})
    writeFile(dir_ / ("real/" + std::string(name)), "not ours");
  StderrCapture log;
  runStateLoadingStep(table, dir_ / "state.json");
  // The removal adds no log line of its own; the output is that of an ordinary load.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"Loading state completed", "Loaded state from " + (dir_ / "state.json")}));
  EXPECT_EQ(dir_.entries(),
            (std::vector<std::string>{"real", "real/.other.json.tmp-1-2-3", "real/.state.json.tmp--1-2",
                                      "real/.state.json.tmp-1-2", "real/.state.json.tmp-1-2-3x",
                                      "real/.state.json.tmp-7-8-9", "real/state.json", "real/state.json.tmp-1-2-3",
                                      "state.json"}));
}

TEST_F(StateLoadingStep, SavedTableComesBackAfterARestart) {
  for (int i = 0; i < 5000; ++i) {
    // With 5000 checks and 4000 names, checks 0 to 999 share their names with 4000 to 4999. The
    // output mixes a multi-byte character, angle brackets and a newline, all of which must come
    // back unchanged through the JSON.
    config c = check("check-" + std::to_string(i % 4000), "out \xe2\x82\xac <" + std::to_string(i) + ">\n");
    c.Counter = i;
    c.Status = i % 3;
    // Runs from -1 to 3, so a negative status makes the round trip too.
    c.CurrentStatus = i % 5 - 1;
    table.append(std::move(c));
  }
  const std::string path = dir_ / "state.json";
  ASSERT_EQ(writeStateFile(table, stats, path), std::nullopt);
  // A copy, so the reset on the next line leaves the expected values alone.
  const std::vector<config> before = table.records();
  // Keeps just the names, as in a table that has not run yet; everything compared below must then
  // come from the file.
  for (config& c : table.editAll()) c = check(c.Name);

  StderrCapture log;
  runStateLoadingStep(table, path);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"Loading state completed", "Loaded state from " + path}));
  // Names repeat from 4000 on, so those checks all carry the later record's values.
  for (std::size_t i = 0; i < before.size(); ++i) {
    // Check 5 expects record 4005, and check 4200 reduces to 200 and expects record 4200. Check
    // 1500 has a name of its own and expects record 1500.
    const config& want = before[i % 4000 + (i % 4000 < 1000 ? 4000 : 0)];
    ASSERT_EQ(encodeRecord(table.read(i)), encodeRecord(want)) << i;
  }
}

}  // namespace
}  // namespace korvo
