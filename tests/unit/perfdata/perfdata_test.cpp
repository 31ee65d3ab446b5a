// The performance data parser: outputs from the guidelines and from real
// plugins, with what each yields, item by item.
#include "perfdata/perfdata.hpp"

#include <charconv>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvo {
namespace {

std::string num(double v) {
  char buf[32];
  return std::string(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

std::string range(const PerfRange& r) {
  return std::string(r.inside ? "@" : "") + (r.low ? num(*r.low) : "~") + ":" + (r.high ? num(*r.high) : "");
}

// One line per item, `LABEL=VALUE UNIT(UOM) w=.. c=.. min=.. max=..`, then
// `skipped N dropped N`: short enough that a table shows what each case yields.
std::string describe(const PerfData& d) {
  std::string out;
  for (const PerfItem& i : d.items) {
    out += i.label + "=" + (i.value ? num(*i.value) : "U") + " " + std::string(perfUnitName(i)) + "(" + i.uom + ")";
    if (i.warn) out += " w=" + range(*i.warn);
    if (i.crit) out += " c=" + range(*i.crit);
    if (i.min) out += " min=" + num(*i.min);
    if (i.max) out += " max=" + num(*i.max);
    out += "\n";
  }
  return out + "skipped " + std::to_string(d.skipped) + " dropped " + std::to_string(d.dropped);
}

struct Case {
  std::string_view output;
  std::string_view yields;
};

TEST(Perfdata, OutputsYieldTheirItems) {
  const Case cases[] = {
      // No data: no bar, an empty part, a bar only in a later line's text before it.
      {"OK - all fine", "skipped 0 dropped 0"},
      {"OK - all fine |", "skipped 0 dropped 0"},
      {"OK |   \n", "skipped 0 dropped 0"},
      // Real plugins (monitoring-plugins 2.3): check_load, check_users, check_procs, check_swap, check_disk.
      {"LOAD OK - total load average: 0.31, 0.28, 0.25|load1=0.310;15.000;30.000;0; load5=0.280;10.000;25.000;0; "
       "load15=0.250;5.000;20.000;0; \n",
       "load1=0.31 () w=0:15 c=0:30 min=0\nload5=0.28 () w=0:10 c=0:25 min=0\n"
       "load15=0.25 () w=0:5 c=0:20 min=0\nskipped 0 dropped 0"},
      {"USERS OK - 2 users currently logged in |users=2;5;10;0\n", "users=2 () w=0:5 c=0:10 min=0\nskipped 0 dropped 0"},
      {"PROCS OK: 212 processes | procs=212;250;400;0;\n", "procs=212 () w=0:250 c=0:400 min=0\nskipped 0 dropped 0"},
      {"SWAP OK - 100% free (2047 MB out of 2047 MB) |swap=2146430976B;0;0;0;2146430976\n",
       "swap=2146430976 bytes(B) w=0:0 c=0:0 min=0 max=2146430976\nskipped 0 dropped 0"},
      {"DISK OK - free space: / 3326 MB (56% inode=83%);| /=2643MB;5182;5782;0;6090\n",
       "/=2771386368 bytes(MB) w=0:5433720832 c=0:6062866432 min=0 max=6385827840\nskipped 0 dropped 0"},
      {"PING OK - Packet loss = 0%, RTA = 0.05 ms|rta=0.052000ms;100.000000;500.000000;0.000000 pl=0%;20;60;0\n",
       "rta=5.2e-05 seconds(ms) w=0:0.1 c=0:0.5 min=0\npl=0 percent(%) w=0:20 c=0:60 min=0\nskipped 0 dropped 0"},
      {"HTTP OK | time=0.002471s;;;0.000000;10.000000 size=612B;;;0\n",
       "time=0.002471 seconds(s) min=0 max=10\nsize=612 bytes(B) min=0\nskipped 0 dropped 0"},
      // Every unit of the guidelines, in base units, 1024-based for bytes.
      {"| a=1s b=250ms c=1500us d=50% e=1B f=1KB g=1MB h=1GB i=1TB j=12345c",
       "a=1 seconds(s)\nb=0.25 seconds(ms)\nc=0.0015 seconds(us)\nd=50 percent(%)\ne=1 bytes(B)\nf=1024 bytes(KB)\n"
       "g=1048576 bytes(MB)\nh=1073741824 bytes(GB)\ni=1099511627776 bytes(TB)\nj=12345 counter(c)\n"
       "skipped 0 dropped 0"},
      // A unit the guidelines do not name is kept as written.
      {"| temp=41.5C;60;80 fan=1200rpm", "temp=41.5 C(C) w=0:60 c=0:80\nfan=1200 rpm(rpm)\nskipped 0 dropped 0"},
      // Quoted labels: spaces, '=', '' for a quote, a | inside.
      {"| 'free space'=10MB 'a=b'=1 'it''s'=2 'x|y'=3 ''''=4",
       "free space=10485760 bytes(MB)\na=b=1 ()\nit's=2 ()\nx|y=3 ()\n'=4 ()\nskipped 0 dropped 0"},
      // Ranges: start:end, ~:end, start:, @ inside, negative and fractional ends.
      {"| a=5;10:20;@10:20 b=5;~:10;10: c=-1;-5:-1;@-0.5:0.5",
       "a=5 () w=10:20 c=@10:20\nb=5 () w=~:10 c=10:\nc=-1 () w=-5:-1 c=@-0.5:0.5\nskipped 0 dropped 0"},
      // Empty fields, U for an unknown value, trailing semicolons, exponents.
      {"| a=1;;;; b=U;5;10 c=U d=2;;;0 e=1.5e3;;;;1e4",
       "a=1 ()\nb=U () w=0:5 c=0:10\nc=U ()\nd=2 () min=0\ne=1500 () max=10000\nskipped 0 dropped 0"},
      // Long output: the first line's data, then the data after the bar of a later line, to the end.
      {"DISK OK | /=1B\nline 1\nline 2 | /var=2B\n/home=3B;;;0\n",
       "/=1 bytes(B)\n/var=2 bytes(B)\n/home=3 bytes(B) min=0\nskipped 0 dropped 0"},
      {"OK\nlong text\nmore | a=1 b=2\nc=3", "a=1 ()\nb=2 ()\nc=3 ()\nskipped 0 dropped 0"},
      // Blanks of every kind between items.
      {"|\ta=1\t\tb=2 \r\n", "a=1 ()\nb=2 ()\nskipped 0 dropped 0"},
      // Garbage is skipped, item by item, and counted; what is well formed around it is kept.
      {"| ok=1 garbage =5 a= b=x c=1..2 d=1;2;3;4;5;6 e=inf f=nan g=1;abc h=1;;;x i=1;20:10 j=1;@ k'=1 "
       "l=1,5 m=0x10 n=-",
       "ok=1 ()\nskipped 16 dropped 0"},
      {"| a=1 'unterminated=5 b=2", "a=1 ()\nskipped 1 dropped 0"},
      {"| 'q'x=1 r=2", "r=2 ()\nskipped 1 dropped 0"},
      // A label given twice: the first stays.
      {"| a=1 a=2 'a'=3 b=4", "a=1 ()\nb=4 ()\nskipped 2 dropped 0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describe(parsePerfdata(c.output, 64)), c.yields) << c.output;
  }
}

TEST(Perfdata, ItemsBeyondTheLimitAreDroppedAndCounted) {
  EXPECT_EQ(describe(parsePerfdata("| a=1 b=2 bad c=3 d=4", 2)), "a=1 ()\nb=2 ()\nskipped 1 dropped 2");
  EXPECT_EQ(describe(parsePerfdata("| a=1", 0)), "skipped 0 dropped 1");
  // Many items: a repeated label is still found once the kept items are many.
  std::string many = "|";
  for (int k = 0; k < 100; ++k) many += " l" + std::to_string(k) + "=" + std::to_string(k);
  many += " l7=99 l99=1";
  const PerfData d = parsePerfdata(many, 1000);
  EXPECT_EQ(d.items.size(), 100u);
  EXPECT_EQ(d.skipped, 2u);
}

TEST(Perfdata, LongLabelsAreCutAtACharacterBoundary) {
  // 127 ASCII bytes and a two-byte character: the character does not fit.
  const std::string label = std::string(127, 'x') + "\xC3\xA9" + "tail";
  const PerfData d = parsePerfdata("| '" + label + "'=1", 64);
  ASSERT_EQ(d.items.size(), 1u);
  EXPECT_EQ(d.items[0].label, std::string(127, 'x'));
  // Bytes that are not UTF-8 stay; the exposition and the JSON writer escape them.
  const PerfData raw = parsePerfdata("| \xFF\xFE=1", 64);
  ASSERT_EQ(raw.items.size(), 1u);
  EXPECT_EQ(raw.items[0].label, "\xFF\xFE");
}

}  // namespace
}  // namespace korvo
