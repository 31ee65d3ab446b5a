// Two ways to start the shell, the same child either way.
//
// The early return: clone(CLONE_VM) without CLONE_VFORK, so the daemon goes on
// at once while the child (shell_child.cpp) prepares its descriptors and
// signals and calls execve. Until then the child runs on a small stack of its
// own in the daemon's memory and reads only its plan. CLONE_CHILD_CLEARTID
// makes the kernel zero the plan's `pending` word when the child lets go of
// that memory (at its exec, or its end if it never gets there); only then is
// the plan used again. Every signal is blocked across the clone, so no
// handler of the daemon can run in the child before it has put them back to
// their defaults.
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
#include "exec/shell_child.hpp"
#include "util/sys_error.hpp"

namespace korvo {

// One start's plan and the storage behind its pointers. Plans are kept for
// reuse, each with a stack slice of its own.
struct StartPlan {
  ChildPlan child;
  char* argv[4] = {};
  void* stackTop = nullptr;
  // The failure cell is shared with the run, which reads it after reaping.
  std::shared_ptr<int> failureCell;
  std::string line;
  std::vector<std::string> added;
  std::vector<char*> envp;

  bool inUseByChild() const { return __atomic_load_n(&child.pending, __ATOMIC_ACQUIRE) != 0; }
};

namespace {

constexpr char kSh[] = "/bin/sh";
constexpr char kNulInEnvironment[] = "exec: environment variable contains NUL";
constexpr char kDashC[] = "-c";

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
    if ((kSignalsAlwaysDefault >> (sig - 1)) & 1) sigaddset(&defaults, sig);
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

#if KORVO_CHILD_START && defined(CLONE_CHILD_CLEARTID)
#define KORVO_EARLY_START 1

// The plans: those whose children may still be starting, and idle ones for
// the next starts. A plan goes back to idle when a later start finds that its
// child has let go, not when its run ends, so a pass that starts hundreds of
// commands needs only as many plans as children are starting at one moment.
// Plans and their stacks are kept: a busy pass needs them again next time,
// and no system call is spent on them after the first pass.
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

  std::size_t startingCount() {
    reclaim();
    return starting_.size();
  }

  // A plan that no child reads (its clone failed, or was never made).
  void giveBack(StartPlan* p) {
    p->failureCell.reset();
    p->line.clear();
    p->added.clear();
    idle_.push_back(p);
  }

 private:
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

  // Stacks are slices of pages with a guard page below each page, so that the
  // lowest slice's overrun faults; the child code uses a small part of its
  // slice (a test measures it).
  void* nextStackTop() {
    if (slicesLeft_ == 0) {
      const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
      void* chunk = ::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                           -1, 0);
      if (chunk == MAP_FAILED) return nullptr;
      if (::mprotect(chunk, page, PROT_NONE) != 0) {
        ::munmap(chunk, 2 * page);
        return nullptr;
      }
      nextTop_ = static_cast<char*>(chunk) + 2 * page;
      slicesLeft_ = page / kChildStackBytes;
    }
    void* top = nextTop_;
    nextTop_ -= kChildStackBytes;
    --slicesLeft_;
    return top;
  }

  StartPlan* make() {
    void* top = nextStackTop();
    if (top == nullptr) return nullptr;
    auto* p = new StartPlan;
    p->stackTop = top;
    return p;
  }

  std::vector<StartPlan*> idle_;
  std::vector<StartPlan*> starting_;
  char* nextTop_ = nullptr;
  std::size_t slicesLeft_ = 0;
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

std::size_t childrenStarting() {
#if KORVO_EARLY_START
  return planPool().startingCount();
#else
  return 0;
#endif
}

std::optional<std::string> StartedShell::lateFailure() const {
  if (failure_ == nullptr || *failure_ == 0) return std::nullopt;
  return forkExecText(*failure_);
}

std::optional<std::string> startShell(std::string commandLine, std::vector<std::string> addedEnv, int out,
                                      int err, StartedShell& started) {
#if KORVO_EARLY_START
  if (chosenMode == StartMode::automatic && !earlyStartRefused && earlyStartAvailable()) {
    StartPlan* plan = planPool().take();
    if (plan == nullptr) {
      started.refusedErrno_ = ENOMEM;
      return forkExecText(ENOMEM);
    }
    plan->line = std::move(commandLine);
    plan->added = std::move(addedEnv);
    if (!composeEnvironment(plan->added, plan->envp)) {
      planPool().giveBack(plan);
      return kNulInEnvironment;
    }
    plan->argv[0] = const_cast<char*>(kSh);
    plan->argv[1] = const_cast<char*>(kDashC);
    plan->argv[2] = plan->line.data();
    plan->argv[3] = nullptr;
    plan->failureCell = std::make_shared<int>(0);
    ChildPlan& child = plan->child;
    child.argv = plan->argv;
    child.envp = plan->envp.data();
    child.out = out;
    child.err = err;
    child.failure = plan->failureCell.get();
    __atomic_store_n(&child.pending, 1, __ATOMIC_RELEASE);

    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t pid = ::clone(childMain, plan->stackTop, CLONE_VM | CLONE_CHILD_CLEARTID | SIGCHLD, &child,
                              nullptr, nullptr, &child.pending);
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
    __atomic_store_n(&child.pending, 0, __ATOMIC_RELEASE);
    if (cloneErr != EINVAL && cloneErr != ENOSYS && cloneErr != EPERM) {
      planPool().giveBack(plan);
      started.refusedErrno_ = cloneErr;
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
  if (!composeEnvironment(addedEnv, envp)) return kNulInEnvironment;
  pid_t pid = 0;
  if (int e = posixSpawnShell(commandLine, envp.data(), out, err, pid); e != 0) {
    started.refusedErrno_ = e;
    return forkExecText(e);
  }
  started.pid_ = pid;
  return std::nullopt;
}

}  // namespace korvo
