// Reading the daemon settings and check definition files into records.
#include "startup/check_loader.hpp"

#include <gtest/gtest.h>

namespace korvo {
namespace {

// Builds records and settings from short configuration texts and compares them with fixed values.
// recordFrom parses in Multi mode and passes the document to recordFromDocument with an optional
// host name; the settings test parses in Single mode for readSettings. Reading is not passive: a
// lookup can store a default in the document, so the fixed order of reads decides what a later
// %(key)s sees. environmentLine works on a plain array of strings and needs no document.
config recordFrom(std::string_view text, std::optional<std::string> host = std::nullopt) {
  ini::LoadResult r = ini::parse(text, ini::Mode::Multi);
  EXPECT_TRUE(r) << r.error().message();
  return recordFromDocument(*r, host);
}

TEST(CheckRecord, EmptyFileGivesDefaults) {
  config r = recordFrom("");
  EXPECT_EQ(r.Name, "");
  EXPECT_EQ(r.Interval, 5);
  // With no notify key the list holds one empty string, so its size is 1 and not 0.
  EXPECT_EQ(r.Notify, std::vector<std::string>{""});
  EXPECT_EQ(r.Output, "Waiting for output");
  EXPECT_EQ(r.WarningThreshold, "0");
  EXPECT_EQ(r.CriticalThreshold, "0");
  EXPECT_EQ(r.FlowOperator, "upwards");
  EXPECT_EQ(r.Hostname, "");
}

TEST(CheckRecord, ReadsEveryKeyOfSectionConfig) {
  config r = recordFrom(
      "[config]\n"
      "name = disk\n"
      "description = root disk\n"
      "plugin = check_disk\n"
      "argument = -w $WARNING_THRESHOLD -p /\n"
      "hostname = web1\n"
      "interval = 1m30s\n"
      "warningThreshold = 20%\n"
      "criticalThreshold = '10'\n"
      "flowOperator = downwards\n"
      "notify = mail\n"
      "notify = log\n"
      "notify = mail\n"
      "notify = chat --urgent\n",
      "ignored");
  EXPECT_EQ(r.Name, "disk");
  EXPECT_EQ(r.Description, "root disk");
  EXPECT_EQ(r.Plugin, "check_disk");
  EXPECT_EQ(r.Argument, "-w $WARNING_THRESHOLD -p /");
  EXPECT_EQ(r.Hostname, "web1");
  // 1m30s is 60 + 30 seconds.
  EXPECT_EQ(r.Interval, 90);
  EXPECT_EQ(r.WarningThreshold, "20%");
  EXPECT_EQ(r.CriticalThreshold, "10");
  EXPECT_EQ(r.FlowOperator, "downwards");
  // Four notify lines give three entries: the second mail is dropped and the others keep the order
  // of first appearance.
  EXPECT_EQ(r.Notify, (std::vector<std::string>{"mail", "log", "chat --urgent"}));
}

TEST(CheckRecord, HostnameFallsBackToTheDaemonEnvironment) {
  EXPECT_EQ(recordFrom("[config]\nname=x\n", "box").Hostname, "box");
  // A key that is present but empty falls back just like a missing one.
  EXPECT_EQ(recordFrom("[config]\nhostname =\n", "box").Hostname, "box");
  EXPECT_EQ(recordFrom("[config]\nname=x\n", std::nullopt).Hostname, "");
  EXPECT_EQ(recordFrom("[other]\nhostname=h\n", "box").Hostname, "box");
}

TEST(CheckRecord, ReferencesSeeKeysReadEarlierInTheFixedOrder) {
  config r = recordFrom(
      "[config]\n"
      "name = %(plugin)s-check\n"          // plugin is written later in the file: resolves
      "description = on %(hostname)s\n"    // read before hostname gets its default: stays
      "warningThreshold = %(hostname)s\n"  // read after: sees the stored default
      "flowOperator = %(interval)s\n"      // interval was added empty by its lookup
      "notify = %(name)s\n"                // all-values read never expands
      "plugin = ping\n",
      "web1");
  EXPECT_EQ(r.Name, "ping-check");
  EXPECT_EQ(r.Description, "on %(hostname)s");
  EXPECT_EQ(r.WarningThreshold, "web1");
  // The reference expands to nothing, and an empty flowOperator takes its default.
  EXPECT_EQ(r.FlowOperator, "upwards");
  EXPECT_EQ(r.Notify, std::vector<std::string>{"%(name)s"});
}

TEST(Settings, DefaultsAndOrderedReads) {
  ini::LoadResult r = ini::parse(
      "[main]\nconfigs = /c\nport = 1\nport = 8080\nexecTimeoutSec = 036\naddress = %(jsonStatusPath)s\n",
      ini::Mode::Single);
  ASSERT_TRUE(r);
  Settings s = readSettings(*r);
  EXPECT_EQ(s.configsDir, "/c");
  EXPECT_EQ(s.pluginsDir, "");
  // The leading 0 makes 036 octal: 3 * 8 + 6 = 30.
  EXPECT_EQ(s.execTimeoutSec, 30);
  EXPECT_EQ(s.jsonStatusPath, "/");
  EXPECT_EQ(s.address, "/");  // the default stored by the read before it
  // Of the two port lines the last one wins in Single mode.
  EXPECT_EQ(s.port, "8080");

  ini::LoadResult empty = ini::parse("", ini::Mode::Single);
  Settings d = readSettings(*empty);
  EXPECT_EQ(d.execTimeoutSec, 10);
  EXPECT_EQ(d.jsonStatusPath, "/");
  EXPECT_EQ(d.configsDir, "");
}

TEST(EnvironmentLine, NamesOnceInOrderOfFirstAppearance) {
  const char* env[] = {"B=1", "A=2", "B=3", "NOEQ", "E=", "=x", nullptr};
  // The repeated B is named once, NOEQ counts whole as a name, and =x has an empty name, which
  // leaves the space before the bracket.
  EXPECT_EQ(environmentLine(env), "[B A NOEQ E ]");
  const char* none[] = {nullptr};
  EXPECT_EQ(environmentLine(none), "[]");
}

}  // namespace
}  // namespace korvo
