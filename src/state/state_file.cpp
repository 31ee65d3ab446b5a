// Saving the check table to the state file and merging it back at start-up. The save never logs
// (its callers do) and replaces the file by rename, so a crash never leaves it half written.
#include "state/state_file.hpp"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <exception>
#include <string_view>
#include <unordered_map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/json.hpp"
#include "state/state_decoder.hpp"
#include "util/log.hpp"
#include "util/sys_error.hpp"
#include "util/unique_fd.hpp"

namespace korvo {
namespace {

// As many links as the kernel follows before it gives up with ELOOP.
constexpr int kMaxSymlinks = 40;

// Writes all of `text`; the errno of the first failure, or 0.
int writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// "dir/" of "dir/name", "" of "name".
std::string directoryPart(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Follows a symbolic link at `path`, and any link it leads to, to the name that really gets
// replaced: the link itself must stay. Fills `st` with what is there (exists == false when
// nothing is). nullopt when the chain cannot be followed; the plain rewrite then says why.
std::optional<std::string> resolveLinks(std::string path, struct stat& st, bool& exists) {
  for (int hops = 0; hops <= kMaxSymlinks; ++hops) {
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) return std::nullopt;
      exists = false;
      return path;
    }
    if (!S_ISLNK(st.st_mode)) {
      exists = true;
      return path;
    }
    char target[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return std::nullopt;
    // A relative target is relative to the directory that holds the link.
    path = target[0] == '/' ? std::string(target, static_cast<std::size_t>(n))
                            : directoryPart(path).append(target, static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

// A name no earlier save of this or another process can still hold; O_EXCL settles the rest.
std::string uniqueSuffix() {
  static std::uint64_t sequence = 0;
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  return ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(++sequence) + "-" +
         std::to_string(now % 1000000007);
}

void syncDirectory(const std::string& dir) {
  // Best effort: the rename is done either way; this only makes it survive a power cut sooner.
  UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) (void)::fsync(fd.get());
}

// Writes `text` to a fresh file beside `target` and renames it over `target`. `old` describes the
// file being replaced, if any, whose mode and owner the new one takes over. Leaves no temporary
// file behind; true when the new text is in place.
bool replaceByRename(const std::string& target, const struct stat* old, std::string_view text) {
  const std::string dir = directoryPart(target);
  const std::string base = target.substr(dir.size());
  std::string tmp;
  UniqueFd fd;
  for (int attempt = 0; attempt < 8 && !fd; ++attempt) {
    tmp = dir + "." + base + uniqueSuffix();
    // 0644 and the umask give a new state file its mode; an old file's mode is copied below.
    fd.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!fd && errno != EEXIST) return false;
  }
  if (!fd) return false;

  bool ok = writeAll(fd.get(), text) == 0;
  if (ok && old) {
    // Owner first, as a chown may clear set-id bits that the chmod then restores. Without the
    // right to give the file away (not root) it stays ours, as it would have been anyway.
    if (::fchown(fd.get(), old->st_uid, old->st_gid) != 0 && errno != EPERM) ok = false;
    ok = ok && ::fchmod(fd.get(), old->st_mode & 07777) == 0;
  }
  ok = ok && ::fsync(fd.get()) == 0;
  const bool closed = ::close(fd.release()) == 0;
  ok = ok && closed && ::rename(tmp.c_str(), target.c_str()) == 0;
  if (!ok) {
    (void)::unlink(tmp.c_str());
    return false;
  }
  syncDirectory(dir);
  return true;
}

// The plain rewrite: truncate and write the file in place, reporting the first failing step.
std::optional<std::string> rewriteInPlace(const std::string& path, std::string_view text) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return opError("open", path, errno);
  if (const int err = writeAll(fd.get(), text)) return opError("write", path, err);
  // close() releases the descriptor even when it fails, so it is never retried.
  if (::close(fd.release()) != 0) return opError("close", path, errno);
  return std::nullopt;
}

// Reads the whole file into `text`; the "open PATH: ..." or "read PATH: ..." text on failure.
std::optional<std::string> readWholeFile(const std::string& path, std::string& text) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return opError("open", path, errno);
  struct stat st {};
  std::size_t chunk = 64 * 1024;
  // Room for the whole file plus one byte, so a regular file is read in one call and one EOF.
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    chunk = static_cast<std::size_t>(st.st_size) + 1;
  std::size_t size = 0;
  for (;;) {
    text.resize(size + chunk);
    const ssize_t n = ::read(fd.get(), text.data() + size, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      text.clear();
      return opError("read", path, err);
    }
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
    if (chunk < 64 * 1024) chunk = 64 * 1024;
  }
  text.resize(size);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> writeStateFile(const std::string& path) {
  // Runs on the loop thread like every other access to the table, so the table cannot change
  // while it is encoded and two saves (a status change, the shutdown) can never interleave.
  std::string text;
  try {
    text = encodeTable(configArray);
  } catch (const std::exception& e) {
    return std::string("encode state: ") + e.what();
  }

  // A plain in-place rewrite leaves the file short or empty when the daemon dies or the power
  // fails halfway, and the next start then loses every check's state. So the text goes to a
  // temporary file in the same directory, is synced, and is renamed over the old file. Only a
  // regular file (or none) is replaced this way: a device or FIFO named as the state file must
  // stay what it is. When any step fails, the plain rewrite is tried: it may still succeed (a
  // disk with room for one copy but not two), and when it cannot, it yields the texts a failed
  // save is reported with ("open PATH: is a directory", ...).
  if (!path.empty() && path.back() != '/') {
    struct stat st {};
    bool exists = false;
    if (auto target = resolveLinks(path, st, exists)) {
      if ((!exists || S_ISREG(st.st_mode)) && replaceByRename(*target, exists ? &st : nullptr, text))
        return std::nullopt;
    }
  }
  return rewriteInPlace(path, text);
}

void loadState(const std::vector<config>& loadedState) {
  // The last saved record of each name wins and every check of that name receives it: the same
  // outcome as copying from every match in file order, without a scan per check.
  std::unordered_map<std::string_view, const config*> lastByName;
  lastByName.reserve(loadedState.size());
  for (const config& saved : loadedState) lastByName[saved.Name] = &saved;
  for (config& check : configArray) {
    const auto it = lastByName.find(check.Name);
    if (it == lastByName.end()) continue;
    const config& saved = *it->second;
    check.Counter = saved.Counter;
    check.Status = saved.Status;
    check.CurrentStatus = saved.CurrentStatus;
    check.Output = saved.Output;
  }
  noteTableChanged();
  logLine("Loading state completed");
}

void runStateLoadingStep(const std::string& path) {
  std::vector<config> loadedState;
  {
    std::string text;
    if (auto err = readWholeFile(path, text)) {
      logLine("Unable to load state from file: " + *err);
      return;
    }
    // Nothing is merged from a file that fails to decode, not even the records before the fault.
    if (auto err = decodeState(text, loadedState)) {
      logLine("Unable to decode JSON from state data: " + *err);
      return;
    }
  }
  loadState(loadedState);
  logLine("Loaded state from " + path);
}

}  // namespace korvo
