// The INI dialect: values, quoting, comments, continuation, sections, repeated and auto-numbered
// keys, references, typed reads, and the exact error texts of failed loads.
#include "config/ini.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "config/utf8_text.hpp"

namespace korvo::ini {
namespace {

// A failed load is recorded as a test failure, but the caller still gets an empty Document. The
// rest of the test then runs on and reads empty values instead of dereferencing a result that
// holds an error.
Document mustParse(std::string_view bytes, Mode mode = Mode::Single) {
  LoadResult r = parse(bytes, mode);
  // The text after << is evaluated only when the check fails, so error() is not asked for on a
  // result that holds a document.
  EXPECT_TRUE(r) << "load failed: " << r.error().message();
  return r ? std::move(*r) : Document{};
}

// The error text of a load, or "(loaded)" when it gave a document.
std::string errorText(const LoadResult& r) { return r ? "(loaded)" : r.error().message(); }

// The document is taken by non-const reference because both lookups add what they do not find. An
// absent section or key therefore reads as empty text, not as an error. The same section serves as
// the holder of the key and as the place where references start to resolve.
std::string readText(Document& doc, std::string_view section, std::string_view key) {
  Section& s = doc.section(section);
  return doc.text(s, s.key(key));
}

// ---- Values as read, one file per case ----

struct ValueCase {
  const char* what;
  std::string file;
  // Keys written before any header belong to the section "DEFAULT".
  std::string section;
  std::string key;
  // Compared byte for byte after references are expanded. An empty string here is also what an
  // absent key reads as, so such a case cannot tell "present but empty" from "not there".
  std::string want;
};

class IniValue : public ::testing::TestWithParam<ValueCase> {};

// The file is loaded with mustParse's default, Mode::Single, so the cases with repeated keys
// expect the last value.
TEST_P(IniValue, ReadsAsWritten) {
  Document doc = mustParse(GetParam().file);
  EXPECT_EQ(readText(doc, GetParam().section, GetParam().key), GetParam().want) << GetParam().what;
}

// Many cases pin the order of steps. In k = "a;b" the comment is cut first, leaving "a with one
// quote, and a lone quote is not a pair, so it stays. Back-quoted and triple-quoted values are
// taken literally instead, up to the last closing quote on the line where they close, and what
// follows that quote is dropped: `k = ` a #b; `  rest`x` keeps the inner back-quote and loses the
// x. A trailing backslash also switches comment cutting off, so "a ;c \" joined with "d" reads "a
// ;c d".
INSTANTIATE_TEST_SUITE_P(
    Dialect, IniValue,
    ::testing::Values(
        ValueCase{"plain", "k = v\n", "DEFAULT", "k", "v"},
        ValueCase{"no final line feed", "[s]\nk=v", "s", "k", "v"},
        ValueCase{"colon delimiter", "k: v\n", "DEFAULT", "k", "v"},
        ValueCase{"first delimiter ends the name", "k = a:b=c\n", "DEFAULT", "k", "a:b=c"},
        ValueCase{"colon first, equals in value", "k : a=b\n", "DEFAULT", "k", "a=b"},
        ValueCase{"name and value are trimmed", "  my key \t=   two words  \n", "DEFAULT", "my key",
                  "two words"},
        ValueCase{"empty value", "k =\n", "DEFAULT", "k", ""},
        ValueCase{"CRLF endings are trimmed", "[s]\r\nk = v\r\n", "s", "k", "v"},
        ValueCase{"inline comment without blank", "k = a#b\n", "DEFAULT", "k", "a"},
        ValueCase{"first comment character cuts", "k = a ; b # c\n", "DEFAULT", "k", "a"},
        ValueCase{"value that begins with a comment", "k = ;x\n", "DEFAULT", "k", ""},
        ValueCase{"double quotes do not protect ';'", "k = \"a;b\"\n", "DEFAULT", "k", "\"a"},
        ValueCase{"single quotes removed", "k = 'a b'\n", "DEFAULT", "k", "a b"},
        ValueCase{"double quotes removed", "k = \" a \"\n", "DEFAULT", "k", " a "},
        ValueCase{"empty quote pair", "k = \"\"\n", "DEFAULT", "k", ""},
        ValueCase{"only one pair removed", "k = ''x''\n", "DEFAULT", "k", "''x''"},
        ValueCase{"inner quote of the same kind", "k = \"a\"b\"\n", "DEFAULT", "k", "\"a\"b\""},
        ValueCase{"mixed quote kinds stay", "k = 'a\"\n", "DEFAULT", "k", "'a\""},
        ValueCase{"lone double quote", "k = \"\n", "DEFAULT", "k", "\""},
        ValueCase{"back-quoted keeps blanks and comment characters", "k = ` a #b; `  rest`x\n",
                  "DEFAULT", "k", " a #b; `  rest"},
        ValueCase{"back-quoted backslash at end", "k = `a\\`\n", "DEFAULT", "k", "a\\"},
        ValueCase{"triple-quoted", "k = \"\"\"a;b\"c\"\"\" ignored\n", "DEFAULT", "k", "a;b\"c"},
        ValueCase{"three quotes too short to open", "k = \"\"\"", "DEFAULT", "k", "\"\"\""},
        ValueCase{"multi-line back-quoted keeps line endings", "k = `a  \nb\r\nc` x\nn = 1\n",
                  "DEFAULT", "k", "a  \nb\r\nc"},
        ValueCase{"multi-line lines are literal", "k = \"\"\"x\n [s]\n# c\n  y=1\n\"\"\"\n", "DEFAULT",
                  "k", "x\n [s]\n# c\n  y=1\n"},
        ValueCase{"multi-line closes at the last quote of its line", "k = `a\nb`c`d\n", "DEFAULT", "k",
                  "a\nb`c"},
        ValueCase{"continuation keeps the blank before the backslash", "k = a \\\nb\n", "DEFAULT",
                  "k", "a b"},
        ValueCase{"continuation over several lines", "k = a\\\n  b\\\n  c\nn = 1\n", "DEFAULT", "k",
                  "abc"},
        ValueCase{"continued lines are literal", "k = x\\\n#y \\\n[z] ; 'q'\n", "DEFAULT", "k",
                  "x#y [z] ; 'q'"},
        ValueCase{"comment before the backslash is kept", "k = a ;c \\\nd\n", "DEFAULT", "k",
                  "a ;c d"},
        ValueCase{"continuation ends at a blank line", "k = a\\\n\nn = b\n", "DEFAULT", "n", "b"},
        ValueCase{"continuation at end of file", "k = a\\", "DEFAULT", "k", "a"},
        ValueCase{"indented line is a key of its own", "k = a\n   n = b\n", "DEFAULT", "k", "a"},
        ValueCase{"indented line is read as a key", "k = a\n   n = b\n", "DEFAULT", "n", "b"},
        ValueCase{"Unicode blanks are trimmed", "k =\xC2\xA0v\xE3\x80\x80\xE2\x80\x8A\r\n", "DEFAULT",
                  "k", "v"},
        ValueCase{"U+0085 and U+2028 are trimmed", "k = \xC2\x85v\xE2\x80\xA8\n", "DEFAULT", "k", "v"},
        ValueCase{"invalid bytes are not blanks", "k = \xA0v\xC2\n", "DEFAULT", "k", "\xA0v\xC2"},
        ValueCase{"zero-width space is not a blank", "k = \xE2\x80\x8Bv\n", "DEFAULT", "k",
                  "\xE2\x80\x8Bv"},
        ValueCase{"quoted name may hold delimiters", "\"a=b:c\" = v\n", "DEFAULT", "a=b:c", "v"},
        ValueCase{"back-quoted name may hold comment characters", "`k;#[` : v\n", "DEFAULT", "k;#[",
                  "v"},
        ValueCase{"triple-quoted name", "\"\"\"a\"b\"\"\" = v\n", "DEFAULT", "a\"b", "v"},
        ValueCase{"quoted name is trimmed", "\" k \" = v\n", "DEFAULT", "k", "v"},
        ValueCase{"text between quoted name and delimiter ignored", "\"k\" junk = v\n", "DEFAULT",
                  "k", "v"},
        ValueCase{"single quote opens no name", "'k' = v\n", "DEFAULT", "'k'", "v"},
        ValueCase{"UTF-8 byte-order mark skipped", "\xEF\xBB\xBFk = v\n", "DEFAULT", "k", "v"},
        ValueCase{"UTF-16 mark skipped", "\xFF\xFEk = v\n", "DEFAULT", "k", "v"},
        ValueCase{"mark elsewhere is text", "k = \xEF\xBB\xBFv\n", "DEFAULT", "k", "\xEF\xBB\xBFv"},
        ValueCase{"second mark at start is text", "\xEF\xBB\xBF\xEF\xBB\xBFk = v\n", "DEFAULT",
                  "\xEF\xBB\xBFk", "v"},
        ValueCase{"blanks inside brackets belong to the name", "[ main ]\nk = v\n", " main ", "k",
                  "v"},
        ValueCase{"...so main stays empty", "[ main ]\nk = v\n", "main", "k", ""},
        ValueCase{"comment after header", "[main] ; note\nk = v\n", "main", "k", "v"},
        ValueCase{"']' in header comment joins the name", "[main] # a]\nk = v\n", "main] # a", "k",
                  "v"},
        ValueCase{"section names are case-sensitive", "[main]\nk = a\n[Main]\nk = b\n", "main", "k",
                  "a"},
        ValueCase{"key names are case-sensitive", "K = a\nk = b\n", "DEFAULT", "K", "a"},
        ValueCase{"reopened section, last value wins", "[m]\nk = a\n[x]\n[m]\nk = b\n", "m", "k", "b"},
        ValueCase{"header DEFAULT reopens the default section", "[m]\n[DEFAULT]\nk = v\n", "DEFAULT",
                  "k", "v"},
        ValueCase{"comment lines and blanks", "# c\n ; d\n\n\t\n", "DEFAULT", "k", ""},
        ValueCase{"auto-numbered keys", "- = a\n- = b\n[s]\n- = c\n", "DEFAULT", "#2", "b"},
        ValueCase{"auto counter restarts per header", "- = a\n- = b\n[s]\n- = c\n", "s", "#1", "c"}));

TEST(IniDocument, EmptyFileHoldsOnlyTheEmptyDefaultSection) {
  for (Mode mode : {Mode::Single, Mode::Multi}) {
    Document doc = mustParse("", mode);
    // The list is checked before the lookup below, because a lookup would add a missing DEFAULT
    // and hide its absence.
    EXPECT_EQ(doc.sectionNames(), std::vector<std::string>{"DEFAULT"});
    EXPECT_TRUE(doc.section("DEFAULT").keyNames().empty());
  }
}

// Opening [m] a second time continues the same section. Names keep the place of their first
// appearance: c goes to the end, while a stays first although its value changes from 1 to 4.
TEST(IniDocument, ReopenedSectionKeepsKeyOrderAndFirstPlace) {
  Document doc = mustParse("[m]\na = 1\nb = 2\n[n]\n[m]\nc = 3\na = 4\n");
  // DEFAULT is listed first even though this file has no key outside a section.
  EXPECT_EQ(doc.sectionNames(), (std::vector<std::string>{"DEFAULT", "m", "n"}));
  EXPECT_EQ(doc.section("m").keyNames(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(readText(doc, "m", "a"), "4");
}

// Callers may hold a Section& or Key& while they go on looking up others, so adding entries must
// not move the ones already there.
TEST(IniDocument, LookupsAddOnceAndReferencesStayValid) {
  Document doc = mustParse("[m]\nk = v\n");
  Section& m = doc.section("m");
  Key& k = m.key("k");
  Key& absent = m.key("absent");
  // Adds 2000 sections to the document and 2000 keys to m. Storage that kept its elements in one
  // growing block would have to move them along the way, and the addresses taken above would no
  // longer match.
  for (int i = 0; i < 2000; ++i) {
    doc.section("s" + std::to_string(i)).key("x");
    m.key("k" + std::to_string(i));
  }
  // Comparing addresses, not values, also shows that a repeated lookup finds the first entry and
  // does not add a second one of the same name.
  EXPECT_EQ(&doc.section("m"), &m);
  EXPECT_EQ(&m.key("k"), &k);
  EXPECT_EQ(&m.key("absent"), &absent);
  EXPECT_EQ(doc.text(m, k), "v");
  // A key that a lookup created holds one empty value, not an empty list.
  EXPECT_EQ(absent.allValues(), std::vector<std::string>{""});
  // The empty name is another way to ask for the default section.
  EXPECT_EQ(&doc.section(""), &doc.section("DEFAULT"));
}

TEST(IniDocument, SurvivesBeingMovedOutOfTheLoadResult) {
  LoadResult r = parse("[m]\nk = v\n", Mode::Single);
  // ASSERT, not EXPECT: the next line dereferences r, which is only allowed when it holds a
  // document.
  ASSERT_TRUE(r);
  // Section and key lookups must work from the new object. A Document that kept pointers into its
  // old place inside the result would break here.
  Document doc = std::move(*r);
  EXPECT_EQ(readText(doc, "m", "k"), "v");
}

// ---- Repeated keys ----

TEST(IniRepeatedKeys, MultiModeKeepsFirstValueAndDistinctOthersInOrder) {
  // The values of notify arrive as a, b, a, c, b. The second a and the second b are already held
  // and are dropped, which leaves a, b, c. The reopened [config] adds to the same list, so
  // duplicates are recognised across headers too.
  Document doc = mustParse(
      "[config]\nnotify = a\ninterval = 10s\nnotify = b\nnotify = a\ninterval = 20s\n"
      "[other]\n[config]\nnotify = c\nnotify = b\n",
      Mode::Multi);
  Section& c = doc.section("config");
  EXPECT_EQ(c.key("notify").allValues(), (std::vector<std::string>{"a", "b", "c"}));
  // A plain read gives the first value in Multi mode, the opposite of Single mode, where the last
  // one wins.
  EXPECT_EQ(doc.text(c, c.key("notify")), "a");
  EXPECT_EQ(doc.text(c, c.key("interval")), "10s");
  EXPECT_EQ(c.key("interval").allValues(), (std::vector<std::string>{"10s", "20s"}));
}

TEST(IniRepeatedKeys, MultiModeDropsARepeatOfTheFirstValueAndComparesBytes) {
  // The second x is dropped, X differs in case and is kept, and the empty text counts as a value
  // of its own that is held once.
  Document doc = mustParse("n = x\nn = x\nn = X\nn = \nn = \n", Mode::Multi);
  EXPECT_EQ(doc.section("DEFAULT").key("n").allValues(), (std::vector<std::string>{"x", "X", ""}));
}

// Telling a new value from one already held must not scan every earlier value: a check file that
// repeats one key with many distinct values would then take minutes. A linear reader takes about
// ten times as long for ten times the lines; the bound only catches a quadratic one (a hundred).
TEST(IniRepeatedKeys, ManyDistinctValuesOfOneKeyParseInLinearTime) {
  auto file = [](int lines) {
    std::string bytes = "[config]\n";
    for (int i = 0; i < lines; ++i) bytes += "notify = n" + std::to_string(i) + "\n";
    return bytes;
  };
  // Takes the shortest of three rounds, since other load on the machine can only make a round
  // longer. The time is read while r still exists, so freeing the document is not measured.
  auto fastest = [](const std::string& bytes) {
    auto best = std::chrono::steady_clock::duration::max();
    for (int round = 0; round < 3; ++round) {
      const auto start = std::chrono::steady_clock::now();
      LoadResult r = parse(bytes, Mode::Multi);
      best = std::min(best, std::chrono::steady_clock::now() - start);
      EXPECT_TRUE(r);
    }
    return best;
  };
  const std::string small = file(10000), large = file(100000);
  const auto tSmall = fastest(small), tLarge = fastest(large);
  // Linear growth gives a ratio near 10 and quadratic growth one near 100. A limit of 30 leaves
  // about a factor of three on either side for timing noise.
  EXPECT_LT(tLarge, 30 * tSmall) << "10,000 lines: " << tSmall.count() << ", 100,000 lines: " << tLarge.count();

  // Of the three added lines, n5 and n99999 are already held, one near the start and one at the
  // very end, and only "new" is added: 100,000 + 1 = 100,001 values.
  Document doc = mustParse(large + "notify = n5\nnotify = n99999\nnotify = new\n", Mode::Multi);
  const std::vector<std::string> all = doc.section("config").key("notify").allValues();
  // A fatal check, because the lines below index up to element 100,000.
  ASSERT_EQ(all.size(), 100001u);
  EXPECT_EQ(all[0], "n0");
  EXPECT_EQ(all[99999], "n99999");
  EXPECT_EQ(all[100000], "new");
}

TEST(IniRepeatedKeys, AllValuesKeepsReferencesUnexpanded) {
  Document doc = mustParse("a = 1\n[c]\nnotify = %(a)s\nnotify = b\n", Mode::Multi);
  // allValues gives the values as written, so %(a)s stays; reading the key through text would give
  // 1.
  EXPECT_EQ(doc.section("c").key("notify").allValues(), (std::vector<std::string>{"%(a)s", "b"}));
}

TEST(IniRepeatedKeys, SingleModeTakesTheLastValue) {
  Document doc = mustParse("[main]\nport = 1\nport = 2\n", Mode::Single);
  EXPECT_EQ(readText(doc, "main", "port"), "2");
  // The later value replaces the earlier one, so the list holds one entry and not both.
  EXPECT_EQ(doc.section("main").key("port").allValues(), std::vector<std::string>{"2"});
}

// The counter starts again at each header, so the "-" under the second [s] is named #1 once more.
// Multi mode would have to add a second value to an auto-numbered key and fails the load; Single
// mode simply overwrites a with b.
TEST(IniRepeatedKeys, AutoNumberedNameMetAgainFailsOnlyInMultiMode) {
  const std::string file = "[s]\n- = a\n[s]\n- = b\n";
  EXPECT_EQ(errorText(parse(file, Mode::Multi)), "cannot add shadow to auto-increment or boolean key");
  Document doc = mustParse(file, Mode::Single);
  EXPECT_EQ(readText(doc, "s", "#1"), "b");
}

// Within one section each "-" takes the next number. The two equal values a land in different
// keys, so neither the duplicate rule nor the error above applies.
TEST(IniRepeatedKeys, AutoNumberedKeysInOneSectionDoNotCollide) {
  Document doc = mustParse("[s]\n- = a\n- = a\n- = b\n", Mode::Multi);
  EXPECT_EQ(doc.section("s").keyNames(), (std::vector<std::string>{"#1", "#2", "#3"}));
}

// ---- Failed loads: exactly one error text ----

struct ErrorCase {
  const char* what;
  std::string file;
  // The whole message, including the line ending of the offending line where the message carries
  // one.
  std::string error;
};

class IniLoadError : public ::testing::TestWithParam<ErrorCase> {};

// Each file must fail alike in both modes. If a load succeeds by mistake, errorText gives
// "(loaded)", so the comparison fails with a readable text.
TEST_P(IniLoadError, FailsWithTheExactText) {
  for (Mode mode : {Mode::Single, Mode::Multi}) {
    LoadResult r = parse(GetParam().file, mode);
    EXPECT_FALSE(r) << GetParam().what;
    EXPECT_EQ(errorText(r), GetParam().error) << GetParam().what;
  }
}

// Messages that carry the raw line drop its leading blanks but keep its ending: "  [main\n" is
// reported as "[main\n". The message for an unclosed value differs: it shows the opening text and
// the last line in quoted form, so the \n in those raw strings is a backslash and an n. The last
// line is empty when the file ends with a line feed, and "last" when the file stops without one.
INSTANTIATE_TEST_SUITE_P(
    Dialect, IniLoadError,
    ::testing::Values(
        ErrorCase{"header without ]", "k = v\n  [main\n", "unclosed section: [main\n"},
        ErrorCase{"header without ] keeps CRLF", "[main\r\n", "unclosed section: [main\r\n"},
        ErrorCase{"header without ] on the last line", "[main", "unclosed section: [main"},
        ErrorCase{"empty header", "[]\nk = v\n", "empty section name"},
        ErrorCase{"empty header with comment", "  [] # x\n", "empty section name"},
        ErrorCase{"unclosed quoted name", "\"k = v\n", "missing closing key quote: \"k = v\n"},
        ErrorCase{"unclosed back-quoted name", "\t`k = v", "missing closing key quote: `k = v"},
        ErrorCase{"bare word", "[s]\n word\n", "key-value delimiter not found: word\n"},
        ErrorCase{"bare word with CRLF", "word\r\n", "key-value delimiter not found: word\r\n"},
        ErrorCase{"delimiter only inside the quoted name", "\"a=b\" c\n",
                  "key-value delimiter not found: \"a=b\" c\n"},
        ErrorCase{"line beginning with =", "= v\n", "error creating new key: empty key name"},
        ErrorCase{"line beginning with :", "  : v\n", "error creating new key: empty key name"},
        ErrorCase{"empty quoted name", "\"\" = v\n", "error creating new key: empty key name"},
        ErrorCase{"blank quoted name", "` \t` = v\n", "error creating new key: empty key name"},
        ErrorCase{"unclosed back-quote, file ends with line feed", "k = `abc\nd\n",
                  R"(missing closing key quote from "`abc\n" to "")"},
        ErrorCase{"unclosed triple quote, last line unterminated", "k = \"\"\"abc\r\nlast",
                  R"(missing closing key quote from "\"\"\"abc\r\n" to "last")"},
        ErrorCase{"unclosed quote on the last line", "k = `abc",
                  R"(missing closing key quote from "`abc" to "")"},
        ErrorCase{"first error wins", "[a\nword\n", "unclosed section: [a\n"},
        ErrorCase{"error after valid lines", "[m]\na = 1\nb = 2\nc\nd = 4\n",
                  "key-value delimiter not found: c\n"}));

// %q in error texts: double quotes with backslash escapes, printable UTF-8 unchanged.
TEST(IniQuote, EscapesLikeTheErrorTextsNeed) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"\xff\xc3(\xe2\x82", R"("\xff\xc3(\xe2\x82")"},         // invalid and truncated UTF-8
      {"\xc0\xaf\xed\xa0\x80", R"("\xc0\xaf\xed\xa0\x80")"},   // overlong form, surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},           // above U+10FFFF
      {"\xc2\x85\xc2\xa0\xc2\xad\xe2\x80\xa8", R"("\u0085\u00a0\u00ad\u2028")"},
      {"\xef\xbb\xbf\xf3\xa0\x80\x81", R"("\ufeff\U000e0001")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbd",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbd\""},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8::quote(c.in), c.out) << c.out;
}

TEST(IniQuote, ErrorTextQuotesNonPrintableBytesOfTheOpeningLine) {
  // The tab before the line feed shows up in the message, so the opening line is quoted untrimmed
  // from the back-quote onward.
  LoadResult r = parse("k = `\x01\xff\xc2\xa0\"\t\n", Mode::Single);
  EXPECT_EQ(errorText(r), R"(missing closing key quote from "`\x01\xff\u00a0\"\t\n" to "")");
}

// ---- References ----

struct RefCase {
  const char* what;
  std::string file;
  // The section the read starts from. References look there first and then in DEFAULT, even when
  // the reference came in through a value of DEFAULT.
  std::string section;
  std::string key;
  std::string want;
};

class IniReference : public ::testing::TestWithParam<RefCase> {};

// Loading keeps %(name)s as written; the replacement happens in the read, which is why a key may
// refer to one further down.
TEST_P(IniReference, ExpandsWhenRead) {
  Document doc = mustParse(GetParam().file);
  EXPECT_EQ(readText(doc, GetParam().section, GetParam().key), GetParam().want) << GetParam().what;
}

// A name that resolves nowhere ends the whole expansion, so a valid %(a)s after it stays too. Text
// that is no reference at all, such as %()s or %(a)S, is passed over and later references still
// work. In 100%%(a)s the match starts at the second percent sign, so with a = 5 the result is
// 100%5. In %(b%(a)s the name runs to the first closing bracket and is "b%(a", which does not
// exist.
INSTANTIATE_TEST_SUITE_P(
    Dialect, IniReference,
    ::testing::Values(
        RefCase{"from the default section", "dir = /opt\n[main]\nk = %(dir)s/x\n", "main", "k", "/opt/x"},
        RefCase{"own section first", "dir = d\n[main]\ndir = m\nk = %(dir)s\n", "main", "k", "m"},
        RefCase{"written further down", "[m]\nk = <%(later)s>\nlater = L\n", "m", "k", "<L>"},
        RefCase{"every occurrence replaced", "a = 1\n[m]\nk = %(a)s-%(a)s\n", "m", "k", "1-1"},
        RefCase{"self reference without default", "[m]\nk = %(k)s\n", "m", "k", "%(k)s"},
        RefCase{"self reference through default", "k = D\n[m]\nk = <%(k)s>\n", "m", "k", "<D>"},
        RefCase{"self reference inside default", "k = %(k)s\n", "DEFAULT", "k", "%(k)s"},
        // Every step wraps one more layer around the reference: 1 written + 99 steps.
        RefCase{"self reference inside default grows for 99 steps", "k = <%(k)s>\n", "DEFAULT", "k",
                std::string(100, '<') + "%(k)s" + std::string(100, '>')},
        RefCase{"first unresolved stops all", "a = 1\n[m]\nk = %(nope)s %(a)s\n", "m", "k",
                "%(nope)s %(a)s"},
        RefCase{"names are not trimmed", "a = 1\n[m]\nk = %( a )s\n", "m", "k", "%( a )s"},
        RefCase{"empty name is no reference", "a = 1\n[m]\nk = %()s %(a)s\n", "m", "k", "%()s 1"},
        RefCase{"needs the lower-case s", "a = 1\n[m]\nk = %(a)S %(a)s\n", "m", "k", "%(a)S 1"},
        RefCase{"percent before a reference stays", "a = 5\n[m]\nk = 100%%(a)s\n", "m", "k", "100%5"},
        RefCase{"leftmost match runs to the first )", "a = 1\n[m]\nk = %(b%(a)s\n", "m", "k",
                "%(b%(a)s"},
        RefCase{"brought-in references resolve from the reader's section",
                "a = %(b)s\nb = D\n[m]\nb = M\nk = %(a)s\n", "m", "k", "M"},
        RefCase{"no sharing between sections other than default", "[x]\na = 1\n[m]\nk = %(a)s\n",
                "m", "k", "%(a)s"},
        RefCase{"dots do not nest sections", "[a]\nx = 1\n[a.b]\nk = %(x)s\n", "a.b", "k", "%(x)s"}));

TEST(IniReference, MultiModeResolvesToTheFirstValue) {
  Document doc = mustParse("[m]\nn = first\nn = second\nk = %(n)s\n", Mode::Multi);
  EXPECT_EQ(readText(doc, "m", "k"), "first");
}

std::string chainFile(int links) {
  // k0 -> k1 -> ... -> kN = end: reading k0 takes exactly `links` replacement steps.
  std::string file = "[m]\n";
  // With links = 2 the file reads k0 = %(k1)s, k1 = %(k2)s, k2 = end.
  for (int i = 0; i < links; ++i) file += "k" + std::to_string(i) + " = %(k" + std::to_string(i + 1) + ")s\n";
  return file + "k" + std::to_string(links) + " = end\n";
}

// The limit shows only in the result, not as an error. The text of k0 starts as %(k1)s and each
// step moves it one key on. With 99 links the 99th step brings in "end"; with 100 links the same
// step brings in %(k100)s, which is returned as it stands.
TEST(IniReference, ExpansionStopsAfterNinetyNineSteps) {
  Document within = mustParse(chainFile(99));
  EXPECT_EQ(readText(within, "m", "k0"), "end");
  Document beyond = mustParse(chainFile(100));
  EXPECT_EQ(readText(beyond, "m", "k0"), "%(k100)s");
}

TEST(IniReference, ExpansionStopsBeforeExceedingTheLengthBound) {
  // Each step doubles the text; without a bound 99 steps would ask for 5 * 2^99 bytes.
  Document doc = mustParse("x = %(x)s%(x)s\n[m]\nk = %(x)s\n");
  const std::string got = readText(doc, "m", "k");
  EXPECT_LE(got.size(), Document::kMaxExpandedBytes);
  // More than half the bound must be used, otherwise one more doubling would still have fitted and
  // expansion stopped too early.
  EXPECT_GT(got.size(), Document::kMaxExpandedBytes / 2);
  // Each reference is 5 bytes long, so a remainder would mean that one was cut in the middle.
  EXPECT_EQ(got.size() % 5, 0u);
  EXPECT_EQ(got.find_first_not_of("%(x)s"), std::string::npos);
}

// One step replaces every occurrence of a name together, so the bound is applied to the size after
// the whole step: 1000 references of 1000 bytes fit, 1100 do not.
TEST(IniReference, ReplacementThatWouldExceedTheBoundLeavesTheTextAsItStood) {
  const std::string unit(1000, 'z');
  std::string refs;
  for (int i = 0; i < 1000; ++i) refs += "%(x)s";
  Document fits = mustParse("x = " + unit + "\n[m]\nk = " + refs + "\n");
  EXPECT_EQ(readText(fits, "m", "k").size(), 1'000'000u);  // just under 1 MiB: whole

  for (int i = 0; i < 100; ++i) refs += "%(x)s";
  Document over = mustParse("x = " + unit + "\n[m]\nk = " + refs + "\n");
  EXPECT_EQ(readText(over, "m", "k"), refs);  // 1.1 MB would not fit: nothing replaced
}

// The bound limits replacements, not the text as written. This value is longer than the bound from
// the start, yet %(e)s is still replaced by nothing, and the result is returned at its full length
// without being cut.
TEST(IniReference, ShrinkingReplacementsInALongTextStillApply) {
  const std::string big(Document::kMaxExpandedBytes + 10, 'b');
  Document doc = mustParse("e = \n[m]\nk = `" + big + "%(e)s`\n");
  EXPECT_EQ(readText(doc, "m", "k"), big);
}

TEST(IniReference, SeesKeysThatLookupsAndDefaultReadsChanged) {
  Document doc = mustParse("[m]\nk = <%(absent)s>\nh = %(host)s\nn = %(t)s\nt = ten\n");
  Section& m = doc.section("m");
  EXPECT_EQ(doc.text(m, m.key("k")), "<%(absent)s>");
  // The result is ignored on purpose: the lookup alone adds an empty key, so the reference that
  // had no target before now resolves to empty text.
  m.key("absent");
  EXPECT_EQ(doc.text(m, m.key("k")), "<>");

  // A read that falls back to its default also stores it in the key, so %(host)s finds "box" on
  // the next line.
  EXPECT_EQ(doc.textOr(m, m.key("host"), "box"), "box");
  EXPECT_EQ(doc.text(m, m.key("h")), "box");

  // "ten" is no integer, so the default replaces it as the text "10", and the reference to t
  // follows.
  EXPECT_EQ(doc.intOr(m, m.key("t"), 10), 10);
  EXPECT_EQ(doc.text(m, m.key("n")), "10");
}

// ---- Reads with default ----

TEST(IniReadWithDefault, TextDefaultAppliesOnlyToEmptyTextAndIsNotExpanded) {
  Document doc = mustParse("x = X\n[m]\nset = v\nempty =\nref = %(empty)s\n");
  Section& m = doc.section("m");
  EXPECT_EQ(doc.textOr(m, m.key("set"), "d"), "v");
  EXPECT_EQ(m.key("set").value(), "v");
  // The default overwrites the stored reference itself, so ref no longer follows later changes of
  // empty.
  EXPECT_EQ(doc.textOr(m, m.key("ref"), "d"), "d");  // expands to empty text
  EXPECT_EQ(m.key("ref").value(), "d");
  // The call that applies the default returns it literally, although it looks like a reference.
  EXPECT_EQ(doc.textOr(m, m.key("missing"), "%(x)s"), "%(x)s");
  EXPECT_EQ(m.key("missing").value(), "%(x)s");
  EXPECT_EQ(doc.text(m, m.key("missing")), "X");  // later reads expand the stored default
}

TEST(IniReadWithDefault, EmptyFileGivesEveryDefault) {
  Document doc = mustParse("# only a comment\n\n");
  Section& m = doc.section("main");
  // A plain read adds the key but stores no default, unlike the two reads below.
  EXPECT_EQ(doc.text(m, m.key("configs")), "");
  EXPECT_EQ(doc.textOr(m, m.key("jsonStatusPath"), "/"), "/");
  EXPECT_EQ(doc.intOr(m, m.key("execTimeoutSec"), 10), 10);
}

struct IntReadCase {
  std::string value;
  std::int32_t want;  // the default is -7
};

// A value must first fit 64 bits and is then cut to its low 32. 4294967306 is 2^32 + 10 and gives
// 10; -9223372036854775808 has 32 zero low bits and gives 0. 9223372036854775808 does not fit 64
// bits, so it counts as unreadable and gives the default.
TEST(IniReadWithDefault, IntegerReadWrapsTo32BitsOrStoresTheDefault) {
  const IntReadCase cases[] = {
      {"036", 30},           {"0x1E", 30},           {"-1", -1},       {"4294967306", 10},
      {"2147483648", INT32_MIN}, {"0xFFFFFFFF", -1}, {"-9223372036854775808", 0},
      {"ten", -7},           {"", -7},               {"9223372036854775808", -7},
  };
  for (const IntReadCase& c : cases) {
    Document doc = mustParse("[m]\nk = " + c.value + "\n");
    Section& m = doc.section("m");
    Key& k = m.key("k");
    EXPECT_EQ(doc.intOr(m, k, -7), c.want) << c.value;
    // A successful read leaves the text as written, so "036" does not become "30". No case holds
    // -7 as its own value, so a wanted -7 means that the default was stored.
    EXPECT_EQ(k.value(), c.want == -7 ? "-7" : c.value) << c.value;
  }
}

TEST(IniReadWithDefault, IntegerReadExpandsReferencesFirst) {
  Document doc = mustParse("n = 0x10\n[m]\nk = %(n)s\n");
  Section& m = doc.section("m");
  // The default 1 differs from the expected 16, so an unexpanded reference, which is no integer,
  // would be noticed.
  EXPECT_EQ(doc.intOr(m, m.key("k"), 1), 16);
}

// The integer grammar: sign, base prefix or leading-zero octal, single underscores, 64-bit range.
TEST(IniInteger, AcceptsTheGrammarAndRejectsEverythingElse) {
  struct Case {
    const char* text;
    // An empty optional marks rejected text, which keeps it apart from a valid 0.
    std::optional<std::int64_t> want;
  };
  // A leading zero selects octal, also before an underscore: 052 is 5 * 8 + 2 = 42 and 0_7 is 7,
  // but 08 and 0_8 hold a digit that octal lacks. An underscore may follow a prefix or stand
  // between digits, but not lead, end or be doubled. The lowest 64-bit value has a magnitude one
  // above INT64_MAX, so the range check must take the sign into account. Blanks are not skipped;
  // the file reader has trimmed them before.
  const Case cases[] = {
      {"42", 42},        {"+42", 42},       {"-42", -42},      {"0x2A", 42},      {"0X2a", 42},
      {"0o52", 42},      {"0O52", 42},      {"052", 42},       {"0b101010", 42},  {"0B101010", 42},
      {"4_2", 42},       {"0x_2A", 42},     {"1_000_000", 1000000}, {"0_7", 7}, {"0", 0},
      {"-0", 0},         {"00", 0},         {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},  {"0x7fffffffffffffff", INT64_MAX},
      {"", std::nullopt},     {"+", std::nullopt},    {"-", std::nullopt},   {"+-1", std::nullopt},
      {"ten", std::nullopt},  {"10s", std::nullopt},  {"1.5", std::nullopt}, {"08", std::nullopt},
      {"09", std::nullopt},   {"0x", std::nullopt},   {"0b", std::nullopt},  {"0o", std::nullopt},
      {"0x_", std::nullopt},  {"4__2", std::nullopt}, {"_42", std::nullopt}, {"42_", std::nullopt},
      {"0_8", std::nullopt},  {"0b2", std::nullopt},  {"0x1g", std::nullopt}, {" 42", std::nullopt},
      {"42 ", std::nullopt},  {"0x-1", std::nullopt}, {"1e3", std::nullopt},
      {"9223372036854775808", std::nullopt},  {"-9223372036854775809", std::nullopt},
      {"18446744073709551616", std::nullopt}, {"99999999999999999999x", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseInteger(c.text), c.want) << '"' << c.text << '"';
}

// ---- Loading files ----

class IniLoadFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/korvo_ini_test_XXXXXX";
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without its
    // directory.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& bytes) {
    const std::string path = dir_ + "/" + name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a test loads it. Binary mode keeps CRLF and other bytes as given.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  std::string dir_;
};

TEST_F(IniLoadFile, ReadsAFileWithBomAndCrlf) {
  // The mark has to be skipped for the first line to begin with "[", and the CR trimmed for the
  // values to be "a" and "b" rather than "a\r" and "b\r".
  const std::string path = write("c.ini", "\xEF\xBB\xBF[config]\r\nnotify = a\r\nnotify = b\r\n");
  LoadResult r = load(path, Mode::Multi);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->section("config").key("notify").allValues(), (std::vector<std::string>{"a", "b"}));
}

// The file is about 329,000 bytes long and the key that is checked stands on its last line,
// without a line feed. A load that stopped after a first partial read would lose it, and the read
// would give empty text.
TEST_F(IniLoadFile, LargeFileIsReadWhole) {
  std::string bytes = "[m]\n";
  for (int i = 0; i < 20000; ++i) bytes += "key" + std::to_string(i) + " = value\n";
  bytes += "last = yes";
  LoadResult r = load(write("big.ini", bytes), Mode::Single);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(readText(*r, "m", "last"), "yes");
}

TEST_F(IniLoadFile, OpenAndReadFailuresNameOperationAndPath) {
  const std::string missing = dir_ + "/missing.ini";
  EXPECT_EQ(errorText(load(missing, Mode::Single)), "open " + missing + ": no such file or directory");
  EXPECT_EQ(errorText(load("", Mode::Single)), "open : no such file or directory");
  // A directory can be opened for reading on Linux and only the read fails, so this message names
  // read where the two above name open.
  LoadResult r = load(dir_, Mode::Multi);
  EXPECT_FALSE(r);
  EXPECT_EQ(errorText(r), "BOM: read " + dir_ + ": is a directory");
}

// Check files are read only when they are regular files within the bound; what is refused fails
// the load at once, and a directory keeps the text it has always had.
TEST_F(IniLoadFile, RegularFileLoadRefusesWhatWouldBlockOrRunAway) {
  // Opening a FIFO for reading normally waits for a writer. None exists here, so a load that
  // opened it that way would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  // The file is 9 + 7 + 100 + 1 = 117 bytes: over the limit of 100 used first and under the 1000
  // used at the end.
  const std::string big = write("big.ini", "[config]\nname = " + std::string(100, 'x') + "\n");
  EXPECT_EQ(errorText(loadRegularFile(dir_ + "/fifo", Mode::Multi, 100)), "open " + dir_ + "/fifo: not a regular file");
  EXPECT_EQ(errorText(loadRegularFile(big, Mode::Multi, 100)), "read " + big + ": file too large");
  // A directory is not a regular file either, but it must give the same text as load, not "not a
  // regular file".
  EXPECT_EQ(errorText(loadRegularFile(dir_, Mode::Multi, 100)), "BOM: read " + dir_ + ": is a directory");
  EXPECT_EQ(errorText(loadRegularFile(dir_ + "/missing", Mode::Multi, 100)),
            "open " + dir_ + "/missing: no such file or directory");
  LoadResult r = loadRegularFile(big, Mode::Multi, 1000);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(readText(*r, "config", "name"), std::string(100, 'x'));
}

// The parser's message comes through unchanged, without the path that open and read failures
// carry.
TEST_F(IniLoadFile, SyntaxErrorsComeThroughLoad) {
  EXPECT_EQ(errorText(load(write("bad.ini", "[main]\nport\n"), Mode::Single)),
            "key-value delimiter not found: port\n");
}

}  // namespace
}  // namespace korvo::ini
