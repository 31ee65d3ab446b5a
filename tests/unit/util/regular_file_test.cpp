// Whole-file reads that never block and never run away: what is read, and the texts of what is
// refused.
#include "util/regular_file.hpp"

#include <string>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace korvo {
namespace {

using korvo::testing::ScratchDir;
using korvo::testing::writeFile;

constexpr std::size_t kBound = 1000;

std::optional<FileReadError> read(const std::string& path, std::string& out) {
  return readRegularFile(path, kBound, out);
}

TEST(RegularFile, ReadsAWholeFileUpToAndAtTheBound) {
  ScratchDir dir;
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, kBound - 1, kBound}) {
    const std::string text(size, 'x');
    writeFile(dir / "f", text);
    std::string out = "stale";
    EXPECT_EQ(read(dir / "f", out), std::nullopt) << size;
    EXPECT_EQ(out, text);
  }
}

// Each of these used to block the reader, read without end or fill the memory.
TEST(RegularFile, RefusesWhatIsNoRegularFileOrTooLargeWithoutWaiting) {
  ScratchDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", (dir / "zero").c_str()), 0);
  writeFile(dir / "big", std::string(kBound + 1, 'x'));
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sockPath = dir / "sock";
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  sockPath.copy(addr.sun_path, sockPath.size());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  const struct {
    std::string path;
    std::string text;
  } cases[] = {
      {dir / "fifo", "open " + (dir / "fifo") + ": not a regular file"},
      {dir / "zero", "open " + (dir / "zero") + ": not a regular file"},
      {"/dev/null", "open /dev/null: not a regular file"},
      {sockPath, "open " + sockPath + ": not a regular file"},
      {dir / "big", "read " + (dir / "big") + ": file too large"},
  };
  for (const auto& c : cases) {
    std::string out;
    const auto err = read(c.path, out);
    ASSERT_TRUE(err) << c.path;
    EXPECT_EQ(err->text, c.text);
    EXPECT_FALSE(err->firstRead);
    EXPECT_TRUE(out.empty());
  }
  ::close(sock);
}

// The texts a missing file, an unreadable one and a directory have always had stay as they were.
TEST(RegularFile, KeepsTheUsualTextsOfMissingFilesAndDirectories) {
  ScratchDir dir;
  std::string out;
  auto err = read(dir / "missing", out);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text, "open " + (dir / "missing") + ": no such file or directory");
  EXPECT_FALSE(err->firstRead);

  err = read(dir.path(), out);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text, "read " + dir.path() + ": is a directory");
  EXPECT_TRUE(err->firstRead);

  err = read("", out);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text, "open : no such file or directory");
}

}  // namespace
}  // namespace korvo
