// The clone launcher: clone(CLONE_VM) without CLONE_VFORK, so the daemon goes
// on at once while the child (clone_child.cpp) prepares its descriptors and
// signals and calls execve. Until then the child runs on a small stack of its
// own in the daemon's memory and reads only its plan. CLONE_CHILD_CLEARTID
// makes the kernel zero the plan's `pending` word when the child lets go of
// that memory (at its exec, or its end if it never gets there); only then is
// the plan used again. Every signal is blocked across the clone, so no
// handler of the daemon can run in the child before it has put them back to
// their defaults.
#include "exec/launch/clone_start.hpp"

#include "exec/launch/clone_child.hpp"

#if KORVO_CHILD_START && defined(CLONE_CHILD_CLEARTID)

#include <cerrno>
#include <csignal>
#include <utility>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "exec/environment.hpp"
#include "exec/launch/start_rules.hpp"

namespace korvo {

namespace {

constexpr char kDashC[] = "-c";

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

// One pool for the whole process, never destroyed, and so a mutable global on
// purpose: a child still on its way to its exec reads its plan and runs on its
// stack in the daemon's memory, whichever loop started it and however the
// daemon is ending, so the plans must outlive every loop and every owner.
PlanPool& planPool() {
  static PlanPool* pool = new PlanPool;
  return *pool;
}

// Fills `p` for one start; false on a NUL byte in an environment entry.
bool prepare(const EnvironmentSnapshot& environment, StartPlan& p, int out, int err, std::optional<int> nice) {
  if (!composeEnvironment(environment, p.added, p.envp)) return false;
  p.argv[0] = const_cast<char*>(kShellPath);
  p.argv[1] = const_cast<char*>(kDashC);
  p.argv[2] = p.line.data();
  p.argv[3] = nullptr;
  p.failureCell = std::make_shared<int>(0);
  ChildPlan& child = p.child;
  child.path = kShellPath;
  child.argv = p.argv;
  child.envp = p.envp.data();
  child.out = out;
  child.err = err;
  child.failure = p.failureCell.get();
  child.setNice = nice.has_value();
  child.nice = nice.value_or(0);
  return true;
}

}  // namespace

bool cloneLauncherAvailable() {
  static const bool available = [] {
    // A range beyond every descriptor: 0 where close_range exists (5.9).
    return ::syscall(SYS_close_range, ~0U, ~0U, 0) == 0;
  }();
  return available;
}

std::size_t cloneChildrenStarting() { return planPool().startingCount(); }

CloneStart cloneShell(const EnvironmentSnapshot& environment, std::string& commandLine, std::vector<std::string>& addedEnv, int out, int err,
                      std::optional<int> nice) {
  using Outcome = CloneStart::Outcome;
  CloneStart r;
  StartPlan* plan = planPool().take();
  if (plan == nullptr) {
    r.error = ENOMEM;
    return r;
  }
  plan->line = std::move(commandLine);
  plan->added = std::move(addedEnv);
  if (!prepare(environment, *plan, out, err, nice)) {
    planPool().giveBack(plan);
    r.outcome = Outcome::nulInEnvironment;
    return r;
  }
  ChildPlan& child = plan->child;
  __atomic_store_n(&child.pending, 1, __ATOMIC_RELEASE);

  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::clone(childMain, plan->stackTop, CLONE_VM | CLONE_CHILD_CLEARTID | SIGCHLD, &child, nullptr,
                            nullptr, &child.pending);
  const int cloneErr = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);

  if (pid > 0) {
    // The child makes its own group too; whichever comes first, the group
    // exists before anything could signal it.
    (void)::setpgid(pid, pid);
    r.outcome = Outcome::started;
    r.pid = pid;
    r.failure = plan->failureCell;
    planPool().starting(plan);
    return r;
  }
  __atomic_store_n(&child.pending, 0, __ATOMIC_RELEASE);
  if (cloneErr == EINVAL || cloneErr == ENOSYS || cloneErr == EPERM) {
    r.outcome = Outcome::notHere;
    commandLine = std::move(plan->line);
    addedEnv = std::move(plan->added);
  } else {
    r.error = cloneErr;
  }
  planPool().giveBack(plan);
  return r;
}

}  // namespace korvo

#else

namespace korvo {

bool cloneLauncherAvailable() { return false; }
std::size_t cloneChildrenStarting() { return 0; }
CloneStart cloneShell(const EnvironmentSnapshot&, std::string&, std::vector<std::string>&, int, int, std::optional<int>) {
  return {.outcome = CloneStart::Outcome::notHere};
}

}  // namespace korvo

#endif
