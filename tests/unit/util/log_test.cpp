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

TEST(SysError, OperationPathAndLowerCaseDescription) {
  EXPECT_EQ(opError("open", "/nope", ENOENT), "open /nope: no such file or directory");
  EXPECT_EQ(opError("read", "/etc", EISDIR), "read /etc: is a directory");
  EXPECT_EQ(opError("open", "", EACCES), "open : permission denied");
}

}  // namespace
}  // namespace korvo
