/*
 * Feeds word lists to parseArguments and checks the outcome, which is either an Invocation or a
 * string saying what is wrong. The tables of good rows compare the parsed fields one by one, so a
 * word that lands in the wrong field fails its row, while the bad rows compare the message to the
 * letter, usage line included. Since the result is a variant, a test has to settle which
 * alternative it holds before reading it. isVerb is tested on its own, as the question of whether
 * a first word belongs to the client or to the daemon's own options.
 */
#include "cli/arguments.hpp"

#include <gtest/gtest.h>

namespace korvo::cli {
namespace {

// One accepted command line. The fields after args are the expected Invocation, and an empty
// string means that the field must stay empty, not that it goes unchecked.
struct Good {
  std::vector<std::string> args;
  Verb verb;
  std::string check;
  bool all;
  std::string id;
  std::string duration;
  std::string reason;
};

TEST(ClientArguments, EachVerbTakesItsWords) {
  // The digits in "unsilence 12" select a silence by id, but after "--" the same word is a check's
  // name, so 12 moves from id to check. The "--" likewise lets a name start with a dash. Words
  // past the fixed ones are joined with single spaces into the reason: "known", "issue", "#42"
  // become "known issue #42".
  const Good cases[] = {
      {{"status"}, Verb::Status, "", false, "", "", ""},
      {{"status", "disk"}, Verb::Status, "disk", false, "", "", ""},
      {{"status", "--", "-odd"}, Verb::Status, "-odd", false, "", "", ""},
      {{"run", "disk.ini"}, Verb::Run, "disk.ini", false, "", "", ""},
      {{"silence", "disk", "30m"}, Verb::Silence, "disk", false, "", "30m", ""},
      {{"silence", "disk", "1h30m", "board", "upgrade"}, Verb::Silence, "disk", false, "", "1h30m", "board upgrade"},
      {{"silence", "--all", "10m", "reboot"}, Verb::Silence, "", true, "", "10m", "reboot"},
      {{"silence", "my check", "5m"}, Verb::Silence, "my check", false, "", "5m", ""},
      {{"unsilence", "12"}, Verb::Unsilence, "", false, "12", "", ""},
      {{"unsilence", "disk"}, Verb::Unsilence, "disk", false, "", "", ""},
      {{"unsilence", "--", "12"}, Verb::Unsilence, "12", false, "", "", ""},
      {{"unsilence", "--all"}, Verb::Unsilence, "", true, "", "", ""},
      {{"ack", "disk"}, Verb::Ack, "disk", false, "", "", ""},
      {{"ack", "disk", "known", "issue", "#42"}, Verb::Ack, "disk", false, "", "", "known issue #42"},
      {{"silences"}, Verb::Silences, "", false, "", "", ""},
  };
  for (const Good& c : cases) {
    // Rows here need at least the verb: args[0] is read unchecked, and size() - 1 is unsigned and
    // would wrap for an empty list.
    SCOPED_TRACE(c.args[0] + " with " + std::to_string(c.args.size() - 1) + " words");
    const Parsed p = parseArguments(c.args);
    // The streamed std::get is evaluated only when the assertion fails, so it does not throw on a
    // row that parsed.
    ASSERT_TRUE(std::holds_alternative<Invocation>(p)) << std::get<std::string>(p);
    const Invocation& inv = std::get<Invocation>(p);
    EXPECT_EQ(inv.verb, c.verb);
    EXPECT_EQ(inv.check, c.check);
    EXPECT_EQ(inv.all, c.all);
    EXPECT_EQ(inv.silenceId, c.id);
    EXPECT_EQ(inv.duration, c.duration);
    EXPECT_EQ(inv.reason, c.reason);
  }
}

TEST(ClientArguments, BadUsageSaysWhatIsWrong) {
  // A wrong number of words yields the bare usage line, while a misplaced or unknown option is
  // named first and the usage follows after a semicolon. The empty list must be answered too,
  // although it has no first word to look at.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "no verb given"},
      {{"stat"}, "unknown verb \"stat\""},
      {{"status", "a", "b"}, "usage: korvo status [NAME]"},
      {{"status", "--all"}, "--all is not an option of status; usage: korvo status [NAME]"},
      {{"status", "-v"}, "unknown option \"-v\"; usage: korvo status [NAME]"},
      {{"run"}, "usage: korvo run NAME"},
      {{"run", "a", "b"}, "usage: korvo run NAME"},
      {{"silence", "disk"}, "usage: korvo silence NAME|--all DURATION [REASON...]"},
      {{"silence", "--all"}, "usage: korvo silence NAME|--all DURATION [REASON...]"},
      {{"silence"}, "usage: korvo silence NAME|--all DURATION [REASON...]"},
      {{"unsilence"}, "usage: korvo unsilence ID|NAME|--all"},
      {{"unsilence", "--all", "disk"}, "usage: korvo unsilence ID|NAME|--all"},
      {{"unsilence", "a", "b"}, "usage: korvo unsilence ID|NAME|--all"},
      {{"ack"}, "usage: korvo ack NAME [REASON...]"},
      {{"ack", "--all"}, "--all is not an option of ack; usage: korvo ack NAME [REASON...]"},
      {{"silences", "x"}, "usage: korvo silences"},
      // A password given as an argument would show in the process list.
      {{"status", "--password=x"}, "unknown option \"--password=x\"; usage: korvo status [NAME]"},
  };
  for (const auto& [args, expected] : cases) {
    const Parsed p = parseArguments(args);
    ASSERT_TRUE(std::holds_alternative<std::string>(p)) << expected;
    EXPECT_EQ(std::get<std::string>(p), expected);
  }
}

TEST(ClientArguments, OnlyVerbsLeaveTheDaemonsOptions) {
  // The match is exact and case-sensitive: "Status" and "statuses" fail although "status" is a
  // verb, and so does the empty word.
  for (const char* w : {"status", "run", "silence", "unsilence", "ack", "silences"}) EXPECT_TRUE(isVerb(w)) << w;
  for (const char* w : {"--check-config", "-t", "--version", "--help", "", "Status", "statuses"}) EXPECT_FALSE(isVerb(w)) << w;
}

}  // namespace
}  // namespace korvo::cli

namespace korvo::cli {
namespace {

TEST(ClientArguments, ExecAndSubmitTakeTheirWords) {
  // Only the first "--" is a separator and is dropped. The second belongs to the command and must
  // survive, which leaves the four words tar, -c, -- and x; -c is not taken for an option of the
  // client.
  const Invocation e = std::get<Invocation>(parseArguments({"exec", "backup", "--", "tar", "-c", "--", "x"}));
  EXPECT_EQ(e.verb, Verb::Exec);
  EXPECT_EQ(e.check, "backup");
  EXPECT_EQ(e.command, (std::vector<std::string>{"tar", "-c", "--", "x"}));
  // The separator may be left out when the command has no need of it: the words after the name are
  // then the command.
  EXPECT_EQ(std::get<Invocation>(parseArguments({"exec", "backup", "true"})).command, std::vector<std::string>{"true"});
  // The status arrives as a number, and the remaining words are joined into the reason just as for
  // ack.
  const Invocation s = std::get<Invocation>(parseArguments({"submit", "backup", "2", "disk", "full"}));
  EXPECT_EQ(s.verb, Verb::Submit);
  EXPECT_EQ(s.status, 2);
  EXPECT_EQ(s.reason, "disk full");
  // A lone "--" with nothing behind it counts as no command. For submit, 256 is one past the top
  // of the range, "-1" is reported as a bad status and not as an unknown option, and "0002" is
  // refused although its value would be in range.
  const std::pair<std::vector<std::string>, std::string> bad[] = {
      {{"exec", "backup"}, "usage: korvo exec NAME -- COMMAND [ARGS...]"},
      {{"exec", "backup", "--"}, "usage: korvo exec NAME -- COMMAND [ARGS...]"},
      {{"submit", "backup"}, "usage: korvo submit NAME STATUS [OUTPUT...]"},
      {{"submit", "backup", "256"}, "status \"256\" is not a whole number from 0 to 255; usage: korvo submit NAME STATUS [OUTPUT...]"},
      {{"submit", "backup", "-1"}, "status \"-1\" is not a whole number from 0 to 255; usage: korvo submit NAME STATUS [OUTPUT...]"},
      {{"submit", "backup", "0002"}, "status \"0002\" is not a whole number from 0 to 255; usage: korvo submit NAME STATUS [OUTPUT...]"},
  };
  // If parsing succeeded by mistake, std::get throws and the test fails there.
  for (const auto& [args, line] : bad) EXPECT_EQ(std::get<std::string>(parseArguments(args)), line) << args[0];
}

}  // namespace
}  // namespace korvo::cli
