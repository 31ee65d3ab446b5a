// Directory entries and files whose numbers need 64 bits: on a 32-bit target
// built without 64-bit file offsets, readdir fails with EOVERFLOW on an entry
// whose inode number or directory cookie does not fit 32 bits (XFS, btrfs,
// NFS, overlayfs, and every ext4 directory under qemu-user, which hands the
// 64-bit host's cookies through), and lstat fails on any file over 2 GiB.
#include "startup/check_loader.hpp"

#include <cstdint>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace korvo {
namespace {

static_assert(sizeof(off_t) == 8 && sizeof(ino_t) == 8, "file offsets and inode numbers must be 64-bit");
static_assert(sizeof(std::time_t) == 8, "time must not end in 2038");

void touch(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ::close(fd);
}

TEST(LargeFiles, DirectoryIsListedWhateverItsEntriesNumbers) {
  testing::ScratchDir dir;
  // Enough names for the directory to outgrow one block, so that ext4 (and
  // others) answer with hashed cookies rather than small offsets.
  std::vector<std::string> expected;
  for (int i = 0; i < 200; ++i) {
    const std::string name = "check_" + std::to_string(1000 + i) + ".ini";
    touch(dir / name);
    expected.push_back(dir.path() + "/" + name);
  }
  const Result<std::vector<std::string>> listing = listCheckDirectory(dir.path() + "/");
  ASSERT_TRUE(listing) << listing.error().message();
  EXPECT_EQ(*listing, expected);
}

TEST(LargeFiles, FileOver2GiBIsListed) {
  testing::ScratchDir dir;
  const std::string big = dir / "huge.log";
  const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // Sparse: no blocks are written.
  const off_t size = off_t{3} << 30;
  ASSERT_EQ(::ftruncate(fd, size), 0) << "the scratch file system cannot hold a 3 GiB sparse file";
  ::close(fd);
  touch(dir / "load.ini");

  const Result<std::vector<std::string>> listing = listCheckDirectory(dir.path() + "/");
  ASSERT_TRUE(listing) << listing.error().message();
  EXPECT_EQ(*listing, (std::vector<std::string>{big, dir / "load.ini"}));
}

}  // namespace
}  // namespace korvo
