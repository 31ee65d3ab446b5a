// Two ways to start the shell, the same child either way.
//
// The early return: clone(CLONE_VM) without CLONE_VFORK, so the daemon goes on
// at once while the child prepares its descriptors and signals and calls
// execve. Until then the child runs on a small stack of its own in the
// daemon's memory, and it may read only its StartPlan and what that points
// to. CLONE_CHILD_CLEARTID makes the kernel zero `pending` when the child
// lets go of that memory (at its exec, or its end if it never gets there);
// only then is the plan reused. Every signal is blocked across the clone, so
// no handler of the daemon can run in the child; the child puts handled
// signals back to their defaults before it unblocks them right before the
// exec. The child's code calls nothing: raw system calls only, no errno, no
// sanitizer checks.
#include "exec/shell_start.hpp"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <memory>
#include <utility>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "exec/environment.hpp"
#include "exec/raw_syscall.hpp"
#include "util/sys_error.hpp"

namespace korvo {

// Everything the child reads, prepared before the clone and left alone by
// the daemon until `pending` is zero.
struct StartPlan {
  // Read by the child: plain fields only.
  const char* path = "/bin/sh";
  char* argv[4] = {};
  char* const* envp = nullptr;
  int out = -1;
  int err = -1;
  // Where the child writes the errno of a step that failed before the shell.
  int* failure = nullptr;
  // Nonzero from just before the clone until the kernel clears it.
  int pending = 0;
  void* stackTop = nullptr;

  // The storage behind the pointers above, and the stack. The failure cell
  // is shared with the run, which reads it after reaping the child.
  std::shared_ptr<int> failureCell;
  std::string line;
  std::vector<std::string> added;
  std::vector<char*> envpStore;
  void* stack = nullptr;
  std::size_t stackSize = 0;

  bool inUseByChild() const { return __atomic_load_n(&pending, __ATOMIC_ACQUIRE) != 0; }
};

namespace {

constexpr char kSh[] = "/bin/sh";
constexpr char kDashC[] = "-c";

// The signals every command starts with at their default, even when the
// daemon (or whoever started it) ignores them; bit N-1 for signal N.
constexpr unsigned long long kAlwaysDefault = (1ULL << (SIGINT - 1)) | (1ULL << (SIGTERM - 1)) |
                                              (1ULL << (SIGQUIT - 1)) | (1ULL << (SIGCHLD - 1)) |
                                              (1ULL << (SIGPIPE - 1));

// --- the posix_spawn way -----------------------------------------------------

struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
};

struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
};

// Returns 0 or the errno of a failed creation, which glibc reports also when
// the exec of /bin/sh failed (it then reaps the child itself).
int posixSpawnShell(const std::string& commandLine, char* const envp[], int out, int err, pid_t& pid) {
  SpawnAttr sa;
  sigset_t mask;
  sigemptyset(&mask);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig = 1; sig <= 64; ++sig)
    if ((kAlwaysDefault >> (sig - 1)) & 1) sigaddset(&defaults, sig);
  posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&sa.attr, 0);
  posix_spawnattr_setsigmask(&sa.attr, &mask);
  posix_spawnattr_setsigdefault(&sa.attr, &defaults);

  FileActions fa;
  posix_spawn_file_actions_addopen(&fa.actions, 0, "/dev/null", O_RDONLY, 0);
  if (out >= 0) {
    posix_spawn_file_actions_adddup2(&fa.actions, out, 1);
    posix_spawn_file_actions_adddup2(&fa.actions, err, 2);
  } else {
    posix_spawn_file_actions_addopen(&fa.actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa.actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // One close_range in the child, whatever RLIMIT_NOFILE is: a descriptor that
  // somebody opened without O_CLOEXEC still never reaches the command.
  posix_spawn_file_actions_addclosefrom_np(&fa.actions, 3);

  char* const argv[] = {const_cast<char*>(kSh), const_cast<char*>(kDashC),
                        const_cast<char*>(commandLine.c_str()), nullptr};
  return ::posix_spawn(&pid, kSh, &fa.actions, &sa.attr, argv, envp);
}

std::optional<std::string> forkExecText(int err) { return "fork/exec /bin/sh: " + sysErrorText(err); }

// --- the early return --------------------------------------------------------

#if KORVO_HAVE_RAW_SYSCALL && defined(SYS_close_range) && defined(CLONE_CHILD_CLEARTID)
#define KORVO_EARLY_START 1

#if defined(__clang__)
#define KORVO_CHILD_CODE __attribute__((no_sanitize("address", "undefined", "coverage"), no_stack_protector, noinline))
#else
#define KORVO_CHILD_CODE __attribute__((no_sanitize("address", "undefined"), no_stack_protector, noinline))
#endif

// A kernel sigaction, large enough on every architecture above; the handler
// is its first word everywhere. All zero: SIG_DFL, no flags, empty mask.
using KernelSigaction = unsigned long[8];
const KernelSigaction kDefaultAction = {};
const unsigned long kEmptyMask[2] = {};
constexpr long kSigsetBytes = 8;  // the kernel's sigset_t: 64 signals

[[noreturn, gnu::always_inline]] inline void childFails(StartPlan* plan, long ret) {
  *plan->failure = static_cast<int>(-ret);
  for (;;) raw::syscall4(SYS_exit, 127, 0, 0, 0);
}

// Moves a descriptor above the standard three, where the dup3 calls below can
// neither clobber it nor be asked to copy it onto itself.
[[gnu::always_inline]] inline long aboveStandard(long fd) {
  if (fd < 0 || fd > 2) return fd;
  return raw::syscall4(SYS_fcntl, fd, F_DUPFD, 3, 0);
}

[[gnu::always_inline]] inline long onto(long fd, long target) {
  if (fd == target) return 0;
  return raw::syscall4(SYS_dup3, fd, target, 0, 0);
}

KORVO_CHILD_CODE int childMain(void* arg) {
  StartPlan* plan = static_cast<StartPlan*>(arg);
  long ret;

  // Handlers of the daemon become defaults, and so do the signals that every
  // command starts with at their default; other ignored signals stay ignored.
  for (long sig = 1; sig <= 64; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    KernelSigaction old;
    if (raw::syscall4(SYS_rt_sigaction, sig, 0, reinterpret_cast<long>(&old), kSigsetBytes) != 0) continue;
    const unsigned long handler = old[0];
    const bool ignored = handler == reinterpret_cast<unsigned long>(SIG_IGN);
    if (handler == reinterpret_cast<unsigned long>(SIG_DFL)) continue;
    if (ignored && ((kAlwaysDefault >> (sig - 1)) & 1) == 0) continue;
    raw::syscall4(SYS_rt_sigaction, sig, reinterpret_cast<long>(&kDefaultAction), 0, kSigsetBytes);
  }

  if ((ret = raw::syscall4(SYS_setpgid, 0, 0, 0, 0)) < 0) childFails(plan, ret);

  long out = aboveStandard(plan->out);
  if (out < 0 && plan->out >= 0) childFails(plan, out);
  long err = aboveStandard(plan->err);
  if (err < 0 && plan->err >= 0) childFails(plan, err);

  long in = raw::syscall4(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/dev/null"), O_RDONLY, 0);
  if (in < 0) childFails(plan, in);
  if ((ret = onto(in, 0)) < 0) childFails(plan, ret);

  if (out < 0) {
    long null = raw::syscall4(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/dev/null"), O_WRONLY, 0);
    if (null < 0) childFails(plan, null);
    out = null;
    err = null;
  }
  if ((ret = onto(out, 1)) < 0) childFails(plan, ret);
  if ((ret = onto(err, 2)) < 0) childFails(plan, ret);

  // Every other descriptor goes, whatever RLIMIT_NOFILE is.
  if ((ret = raw::syscall4(SYS_close_range, 3, ~0U, 0, 0)) < 0) childFails(plan, ret);

  // Nothing of the daemon's can run any more: the mask may open.
  raw::syscall4(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(kEmptyMask), 0, kSigsetBytes);
  ret = raw::syscall4(SYS_execve, reinterpret_cast<long>(plan->path), reinterpret_cast<long>(plan->argv),
                      reinterpret_cast<long>(plan->envp), 0);
  childFails(plan, ret);
}

// The plans: those whose children may still be starting, and idle ones for
// the next starts. A plan goes back to idle when a later start finds that its
// child has let go, not when its run ends, so a pass that starts hundreds of
// commands needs only as many plans as children are starting at one moment.
class PlanPool {
 public:
  StartPlan* take() {
    reclaim();
    if (idle_.empty()) return make();
    StartPlan* p = idle_.back();
    idle_.pop_back();
    return p;
  }

  void starting(StartPlan* p) { starting_.push_back(p); }

  // A plan that no child reads (its clone failed, or was never made).
  void giveBack(StartPlan* p) {
    p->failureCell.reset();
    p->line.clear();
    p->added.clear();
    if (idle_.size() >= kIdleKept)
      destroy(p);
    else
      idle_.push_back(p);
  }

 private:
  static constexpr std::size_t kIdleKept = 16;

  void reclaim() {
    std::size_t kept = 0;
    for (StartPlan* p : starting_) {
      if (p->inUseByChild())
        starting_[kept++] = p;
      else
        giveBack(p);
    }
    starting_.resize(kept);
  }

  static StartPlan* make() {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // One page of stack (the child uses a few hundred bytes) below which a
    // guard page turns an overrun into a fault instead of damage.
    const std::size_t size = 2 * page;
    void* stack = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) return nullptr;
    if (::mprotect(stack, page, PROT_NONE) != 0) {
      ::munmap(stack, size);
      return nullptr;
    }
    auto* p = new StartPlan;
    p->stack = stack;
    p->stackSize = size;
    p->stackTop = static_cast<char*>(stack) + size;
    return p;
  }

  static void destroy(StartPlan* p) {
    ::munmap(p->stack, p->stackSize);
    delete p;
  }

  std::vector<StartPlan*> idle_;
  std::vector<StartPlan*> starting_;
};

// Never destroyed: a child that is still starting when the daemon exits must
// find its plan where it was.
PlanPool& planPool() {
  static PlanPool* pool = new PlanPool;
  return *pool;
}

// Where the kernel and the architecture allow the early return at all.
bool earlyStartAvailable() {
  static const bool available = [] {
    // A range beyond every descriptor: 0 where close_range exists (5.9).
    return ::syscall(SYS_close_range, ~0U, ~0U, 0) == 0;
  }();
  return available;
}

#else
#define KORVO_EARLY_START 0
#endif

StartMode chosenMode = StartMode::automatic;
bool earlyStartRefused = false;

}  // namespace

void setStartMode(StartMode mode) { chosenMode = mode; }

std::optional<std::string> StartedShell::lateFailure() const {
  if (failure_ == nullptr || *failure_ == 0) return std::nullopt;
  return forkExecText(*failure_);
}

std::optional<std::string> startShell(std::string commandLine, std::vector<std::string> addedEnv, int out,
                                      int err, StartedShell& started) {
  started = StartedShell();
#if KORVO_EARLY_START
  if (chosenMode == StartMode::automatic && !earlyStartRefused && earlyStartAvailable()) {
    StartPlan* plan = planPool().take();
    if (plan == nullptr) return forkExecText(ENOMEM);
    plan->line = std::move(commandLine);
    plan->added = std::move(addedEnv);
    if (!composeEnvironment(plan->added, plan->envpStore)) {
      planPool().giveBack(plan);
      return "exec: environment variable contains NUL";
    }
    plan->argv[0] = const_cast<char*>(kSh);
    plan->argv[1] = const_cast<char*>(kDashC);
    plan->argv[2] = plan->line.data();
    plan->argv[3] = nullptr;
    plan->envp = plan->envpStore.data();
    plan->out = out;
    plan->err = err;
    plan->failureCell = std::make_shared<int>(0);
    plan->failure = plan->failureCell.get();
    __atomic_store_n(&plan->pending, 1, __ATOMIC_RELEASE);

    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t pid = ::clone(childMain, plan->stackTop, CLONE_VM | CLONE_CHILD_CLEARTID | SIGCHLD, plan,
                              nullptr, nullptr, &plan->pending);
    const int cloneErr = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);

    if (pid > 0) {
      // The child makes its own group too; whichever comes first, the group
      // exists before anything could signal it.
      (void)::setpgid(pid, pid);
      started.pid_ = pid;
      started.failure_ = plan->failureCell;
      planPool().starting(plan);
      return std::nullopt;
    }
    __atomic_store_n(&plan->pending, 0, __ATOMIC_RELEASE);
    if (cloneErr != EINVAL && cloneErr != ENOSYS && cloneErr != EPERM) {
      planPool().giveBack(plan);
      return forkExecText(cloneErr);
    }
    // Refused here (a sandbox, an emulator): posix_spawn from now on.
    earlyStartRefused = true;
    commandLine = std::move(plan->line);
    addedEnv = std::move(plan->added);
    planPool().giveBack(plan);
  }
#endif
  // Reused scratch: nothing suspends between filling it and the spawn.
  thread_local std::vector<char*> envp;
  if (!composeEnvironment(addedEnv, envp)) return "exec: environment variable contains NUL";
  pid_t pid = 0;
  if (int e = posixSpawnShell(commandLine, envp.data(), out, err, pid); e != 0) return forkExecText(e);
  started.pid_ = pid;
  return std::nullopt;
}

}  // namespace korvo
