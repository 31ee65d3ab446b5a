// The log line format and the errno texts.
#include "util/log.hpp"
#include "util/sys_error.hpp"

#include <cerrno>
#include <regex>

#include <gtest/gtest.h>

namespace korvo {
namespace {

TEST(Log, LineHasLocalStampMessageAndOneLineFeed) {
  std::string line = formatLogLine("hello\n");
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} hello\n\n)")))
      << line;
}

TEST(Log, OutsideTextIsCutAndItsControlBytesEscaped) {
  const std::string longName(200000, 'a');
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  struct Case {
    std::string text;
    std::string logged;
  } cases[] = {
      {"alice", "alice"},
      {"", ""},
      {"caf\xC3\xA9 \"x\" \\", "caf\xC3\xA9 \"x\" \\"},  // printable bytes as they are
      {"a\nb\r\tc\x1b[31m\x7f", "a\\x0ab\\x0d\\x09c\\x1b[31m\\x7f"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {std::string(256, 'b'), std::string(256, 'b')},
      {longName, std::string(256, 'a') + "..."},
      // Cut before a character that would be split: 255 bytes then a 3-byte one.
      {std::string(254, 'c') + euro + "tail", std::string(254, 'c') + "..."},
      {std::string(253, 'c') + euro + "tail", std::string(253, 'c') + euro + "..."},
  };
  for (const Case& c : cases) EXPECT_EQ(loggedText(c.text), c.logged) << c.text.substr(0, 40);
  // Control bytes grow at most four times: a bounded line whatever was sent.
  EXPECT_EQ(loggedText(std::string(100000, '\n')).size(), 256u * 4 + 3);
}

TEST(SysError, OperationPathAndLowerCaseDescription) {
  EXPECT_EQ(opError("open", "/nope", ENOENT), "open /nope: no such file or directory");
  EXPECT_EQ(opError("read", "/etc", EISDIR), "read /etc: is a directory");
  EXPECT_EQ(opError("open", "", EACCES), "open : permission denied");
}

}  // namespace
}  // namespace korvo
