// Bounded, non-blocking reads of whole regular files.
#include "util/regular_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <new>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/sys_error.hpp"
#include "util/unique_fd.hpp"

namespace korvo {
namespace {

// A directory passes on to the read, which fails with the text a directory has always given.
bool refused(const struct stat& st) { return !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode); }

FileReadError notRegular(const std::string& path) {
  return {"open " + path + ": not a regular file", false};
}

}  // namespace

std::optional<FileReadError> readRegularFile(const std::string& path, std::size_t maxBytes,
                                             std::string& out) {
  out.clear();
  // Look first, so that a device is never even opened (opening some has effects of its own).
  // When the look fails, the open below reports why in the usual words.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && refused(st)) return notRegular(path);

  // O_NONBLOCK: should a FIFO take the file's place between the look and the open, the open
  // returns at once instead of waiting for a writer, and the fstat below refuses it.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    const int err = errno;
    // A socket cannot be opened at all (ENXIO); say what it is rather than what open said.
    if (err == ENXIO && ::stat(path.c_str(), &st) == 0 && refused(st)) return notRegular(path);
    return FileReadError{opError("open", path, err), false};
  }
  if (::fstat(fd.get(), &st) != 0) return FileReadError{opError("open", path, errno), false};
  if (refused(st)) return notRegular(path);
  if (S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) > maxBytes)
    return FileReadError{opError("read", path, EFBIG), false};

  // Room for the whole file and one byte more, so a file that grew since the fstat is caught
  // by the bound as well; a directory gets a small buffer and fails on the first read.
  std::size_t capacity = S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) : 0;
  capacity = capacity < maxBytes ? capacity + 1 : maxBytes + 1;
  if (capacity < 4096 && maxBytes >= 4096) capacity = 4096;
  std::size_t size = 0;
  bool first = true;
  try {
    out.resize(capacity);
    for (;;) {
      if (size == out.size()) {
        if (size > maxBytes) break;
        out.resize(std::min(maxBytes + 1, size * 2));
      }
      const ssize_t n = ::read(fd.get(), out.data() + size, out.size() - size);
      if (n < 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        out.clear();
        return FileReadError{opError("read", path, err), first};
      }
      first = false;
      if (n == 0) break;
      size += static_cast<std::size_t>(n);
    }
  } catch (const std::bad_alloc&) {
    out.clear();
    out.shrink_to_fit();
    return FileReadError{opError("read", path, ENOMEM), false};
  }
  if (size > maxBytes) {
    out.clear();
    out.shrink_to_fit();
    return FileReadError{opError("read", path, EFBIG), false};
  }
  out.resize(size);
  return std::nullopt;
}

}  // namespace korvo
