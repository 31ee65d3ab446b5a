// Results and the text of their errors, which the log and replies carry word for word.
#include "util/result.hpp"

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvo {
namespace {

TEST(Error, MessageNamesTheOperationAndThePath) {
  EXPECT_EQ(Error("open", "/etc/x", ENOENT).message(), "open /etc/x: no such file or directory");
  EXPECT_EQ(Error("lstat", "/d/f", EACCES).message(), "lstat /d/f: permission denied");
  EXPECT_EQ(Error("open", "/d/fifo", "not a regular file").message(), "open /d/fifo: not a regular file");
  // An empty path keeps its blank, as the daemon has always written it.
  EXPECT_EQ(Error("open", "", ENOENT).message(), "open : no such file or directory");
  EXPECT_EQ(Error("unexpected end of JSON input").message(), "unexpected end of JSON input");
}

TEST(Result, HoldsTheValueOrTheError) {
  Result<std::vector<int>> good = std::vector<int>{1, 2};
  ASSERT_TRUE(good);
  EXPECT_EQ(good->size(), 2u);
  std::vector<int> taken = std::move(good).value();
  EXPECT_EQ(taken, (std::vector<int>{1, 2}));

  const Result<std::string> bad = Error("read", "/x", EISDIR);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "read /x: is a directory");

  const Result<void> done;
  EXPECT_TRUE(done);
  const Result<void> failed = Error("no space");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "no space");
}

}  // namespace
}  // namespace korvo
