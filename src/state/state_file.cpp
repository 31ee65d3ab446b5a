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

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/json.hpp"
#include "state/state_decoder.hpp"
#include "util/log.hpp"
#include "util/regular_file.hpp"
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

// Whether the kernel's protected_symlinks rule refuses to follow the link at `path`
// (described by `link`): a link in a sticky world-writable folder (/tmp) is followed only by
// its owner, or when the folder's owner owns it too. The links are followed by hand here, where
// the kernel cannot apply that rule; without it, a link another user plants where the state
// file goes would make the daemon (root, maybe) overwrite any file. Asked whether or not the
// rule is switched on in the kernel.
bool protectedLink(const std::string& path, const struct stat& link) {
  if (link.st_uid == ::geteuid()) return false;
  const std::string dir = directoryPart(path);
  struct stat folder {};
  if (::stat(dir.empty() ? "." : dir.c_str(), &folder) != 0) return true;
  if ((folder.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH)) return false;
  return folder.st_uid != link.st_uid;
}

// Follows a symbolic link at `path`, and any link it leads to, to the name that really gets
// replaced: the link itself must stay. Fills `st` with what is there (exists == false when
// nothing is). nullopt when the chain cannot be followed; the plain rewrite then says why.
// A link that protectedLink refuses is not followed: nullopt, and `refused` says why.
std::optional<std::string> resolveLinks(std::string path, struct stat& st, bool& exists,
                                        std::optional<std::string>& refused) {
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
    if (protectedLink(path, st)) {
      refused = opError("open", path, EACCES) +
                " (a link in a sticky world-writable folder, owned by neither this user nor the folder's "
                "owner; not followed)";
      return std::nullopt;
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

// The temporary files of a save are named ".NAME" plus this and a suffix of digits (see
// uniqueSuffix), beside the file they replace.
constexpr std::string_view kTemporaryMark = ".tmp-";

// A name no earlier save of this or another process can still hold; O_EXCL settles the rest.
std::string uniqueSuffix() {
  // Left process-wide on purpose: it only keeps the names of one process's saves apart, and
  // nothing reads it back; the daemon's state is held by its owner.
  static std::uint64_t sequence = 0;
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  return std::string(kTemporaryMark) + std::to_string(::getpid()) + "-" + std::to_string(++sequence) + "-" +
         std::to_string(now % 1000000007);
}

// True for the suffix uniqueSuffix makes: three runs of digits joined by "-".
bool isUniqueSuffix(std::string_view s) {
  if (!s.starts_with(kTemporaryMark)) return false;
  s.remove_prefix(kTemporaryMark.size());
  int runs = 0;
  while (!s.empty()) {
    const std::size_t digits = s.find_first_not_of("0123456789");
    const std::size_t len = digits == std::string_view::npos ? s.size() : digits;
    if (len == 0) return false;
    ++runs;
    s.remove_prefix(len);
    if (s.empty()) break;
    if (s.front() != '-' || runs == 3) return false;
    s.remove_prefix(1);
  }
  return runs == 3;
}

void syncDirectory(const std::string& dir) {
  // Best effort: the rename is done either way; this only makes it survive a power cut sooner.
  UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) (void)::fsync(fd.get());
}

// Out of room: a rewrite in place would cut the good file first and then fail halfway through.
bool outOfSpace(int err) { return err == ENOSPC || err == EDQUOT; }

// What a save by rename came to.
struct RenameOutcome {
  // No temporary file could be made or renamed here (a folder we may not write to, say), and the
  // old file is untouched: the caller may rewrite the file in place instead.
  bool fallBack = false;
  // The save failed and the old file is as it was; the text says which step on which file.
  std::optional<std::string> error;
};

// Writes `text` to a fresh file beside `target` and renames it over `target`. `old` describes the
// file being replaced, if any, whose mode and owner the new one takes over. Leaves no temporary
// file behind, whatever happens.
RenameOutcome replaceByRename(const std::string& target, const struct stat* old, std::string_view text,
                              mode_t newMode) {
  const std::string dir = directoryPart(target);
  const std::string base = target.substr(dir.size());
  std::string tmp;
  UniqueFd fd;
  for (int attempt = 0; attempt < 8 && !fd; ++attempt) {
    tmp = dir + "." + base + uniqueSuffix();
    // `newMode` and the umask give a new file its mode; an old file's mode is copied below.
    fd.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, newMode));
    if (!fd && errno != EEXIST) {
      if (outOfSpace(errno)) return {false, opError("open", tmp, errno)};
      return {true, std::nullopt};
    }
  }
  if (!fd) return {true, std::nullopt};

  // From here on a failure removes the temporary file and leaves the old file alone: a full disk
  // must never cost the last good copy.
  auto fail = [&](std::string_view op, int err) {
    (void)::unlink(tmp.c_str());
    return RenameOutcome{false, opError(op, tmp, err)};
  };
  if (const int err = writeAll(fd.get(), text)) return fail("write", err);
  if (old) {
    // Owner first, as a chown may clear set-id bits that the chmod then restores. Without the
    // right to give the file away (not root) it stays ours, as it would have been anyway.
    const bool owned = ::fchown(fd.get(), old->st_uid, old->st_gid) == 0 || errno == EPERM;
    if (!owned || ::fchmod(fd.get(), old->st_mode & 07777) != 0) {
      (void)::unlink(tmp.c_str());
      return {true, std::nullopt};  // the new file could not take the old one's place as it is
    }
  }
  if (::fsync(fd.get()) != 0) return fail("sync", errno);
  // close() releases the descriptor even when it fails, so it is never retried.
  if (::close(fd.release()) != 0) return fail("close", errno);
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    if (outOfSpace(errno)) return fail("rename", errno);
    (void)::unlink(tmp.c_str());
    return {true, std::nullopt};
  }
  syncDirectory(dir);
  return {};
}

// A FIFO, a device or a socket is never written: opening one could wait for a reader for ever
// or write where no file is kept. A directory is left to the open, which says "is a directory".
bool refusedTarget(const struct stat& st) { return !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode); }

std::string notRegular(const std::string& path) { return "open " + path + ": not a regular file"; }

// The plain rewrite, for a file that cannot be replaced by rename: write the file in place and
// flush it, reporting the first failing step. The room the text needs is claimed before the
// old text is touched, so a full disk fails here and leaves the old file whole.
std::optional<std::string> rewriteInPlace(const std::string& path, std::string_view text, mode_t newMode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && refusedTarget(st)) return notRegular(path);
  // O_NONBLOCK: a FIFO that takes the file's place after the look fails the open at once.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, newMode));
  if (!fd) {
    const int err = errno;
    if (err == ENXIO && ::stat(path.c_str(), &st) == 0 && refusedTarget(st)) return notRegular(path);
    return opError("open", path, err);
  }
  if (::fstat(fd.get(), &st) != 0) return opError("open", path, errno);
  if (refusedTarget(st)) return notRegular(path);
  if (!text.empty() && ::fallocate(fd.get(), 0, 0, static_cast<off_t>(text.size())) != 0 && outOfSpace(errno))
    return opError("write", path, errno);
  // Over the old text from its start, then cut what is left of it.
  if (const int err = writeAll(fd.get(), text)) return opError("write", path, err);
  if (::ftruncate(fd.get(), static_cast<off_t>(text.size())) != 0) return opError("write", path, errno);
  if (::fsync(fd.get()) != 0) return opError("sync", path, errno);
  if (::close(fd.release()) != 0) return opError("close", path, errno);
  return std::nullopt;
}

// Removes what saves that were cut short (the process killed between creating the temporary
// file and renaming it) left beside `target`: only regular files named as our saves name them.
void removeStaleTemporaryFiles(const std::string& target) {
  const std::string dir = directoryPart(target);
  if (target.size() == dir.size()) return;
  const std::string prefix = "." + target.substr(dir.size());
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return;
  while (const dirent* ent = ::readdir(d)) {
    const std::string_view name(ent->d_name);
    if (!name.starts_with(prefix) || !isUniqueSuffix(name.substr(prefix.size()))) continue;
    const std::string path = dir + std::string(name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) (void)::unlink(path.c_str());
  }
  ::closedir(d);
}

}  // namespace

std::optional<std::string> saveReplacing(const std::string& path, std::string_view text, mode_t newMode) {
  // A plain in-place rewrite leaves the file short or empty when the daemon dies or the power
  // fails halfway, and the next start then loses every check's state. So the text goes to a
  // temporary file in the same directory, is synced, and is renamed over the old file. Only a
  // regular file (or none) is replaced this way; a FIFO, a device or a socket is not written at
  // all. When the temporary file cannot be made or renamed here (a folder we may not write to),
  // the file is rewritten in place instead, which also yields the texts a failed save has always
  // been reported with ("open PATH: is a directory", ...). When writing the temporary file fails
  // (a full disk), the old file stays exactly as it was.
  if (!path.empty() && path.back() != '/') {
    struct stat st {};
    bool exists = false;
    std::optional<std::string> refused;
    auto target = resolveLinks(path, st, exists, refused);
    if (refused) return refused;
    if (target) {
      if (exists && refusedTarget(st)) return notRegular(path);
      if (!exists || S_ISREG(st.st_mode)) {
        RenameOutcome outcome = replaceByRename(*target, exists ? &st : nullptr, text, newMode);
        if (!outcome.fallBack) return outcome.error;
      }
    }
  }
  return rewriteInPlace(path, text, newMode);
}

std::optional<std::string> removeSaveLeftovers(const std::string& path) {
  if (path.empty()) return std::nullopt;
  struct stat st {};
  bool exists = false;
  std::optional<std::string> refused;
  auto target = resolveLinks(path, st, exists, refused);
  if (refused) return refused;
  if (target && (!exists || S_ISREG(st.st_mode))) removeStaleTemporaryFiles(*target);
  return std::nullopt;
}

namespace {

std::optional<std::string> saveTable(const CheckTable& table, const std::string& path) {
  // Runs on the loop thread like every other access to the table, so the table cannot change
  // while it is encoded and two saves (a status change, the shutdown) can never interleave.
  std::string text;
  try {
    text = encodeTable(table.records());
  } catch (const std::exception& e) {
    return std::string("encode state: ") + e.what();
  }
  // 0644 less the umask: clients read the state file.
  return saveReplacing(path, text, 0644);
}

}  // namespace

std::optional<std::string> writeStateFile(const CheckTable& table, DaemonStats& stats, const std::string& path) {
  std::optional<std::string> error = saveTable(table, path);
  ++stats.stateWrites;
  if (error) ++stats.stateWriteFailures;
  return error;
}

void loadState(CheckTable& table, const std::vector<config>& loadedState) {
  // The last saved record of each name wins and every check of that name receives it: the same
  // outcome as copying from every match in file order, without a scan per check.
  std::unordered_map<std::string_view, const config*> lastByName;
  lastByName.reserve(loadedState.size());
  for (const config& saved : loadedState) lastByName[saved.Name] = &saved;
  for (config& check : table.editAll()) {
    const auto it = lastByName.find(check.Name);
    if (it == lastByName.end()) continue;
    const config& saved = *it->second;
    check.Counter = saved.Counter;
    check.Status = saved.Status;
    check.CurrentStatus = saved.CurrentStatus;
    check.Output = saved.Output;
  }
  logLine("Loading state completed");
}

void runStateLoadingStep(CheckTable& table, const std::string& path) {
  std::vector<config> loadedState;
  {
    // A save that was cut short leaves its temporary file behind; the next start clears it.
    if (auto refused = removeSaveLeftovers(path)) {
      logLine("Unable to load state from file: " + *refused);
      return;
    }
    std::string text;
    if (auto err = readRegularFile(path, kMaxStateFileBytes, text)) {
      logLine("Unable to load state from file: " + err->text);
      return;
    }
    // Nothing is merged from a file that fails to decode, not even the records before the fault.
    Result<std::vector<config>> decoded = decodeState(text);
    if (!decoded) {
      logLine("Unable to decode JSON from state data: " + decoded.error().message());
      return;
    }
    loadedState = std::move(*decoded);
  }
  loadState(table, loadedState);
  logLine("Loaded state from " + path);
}

}  // namespace korvo
