// The clone launcher's child up to its exec. Built with its own flags (see
// CMakeLists.txt): optimised, no sanitizers, no stack protector, whatever the
// rest of the build uses.
#include "exec/launch/clone_child.hpp"

#if KORVO_CHILD_START

#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>

namespace korvo {

namespace {

// A kernel sigaction, large enough on every architecture that has raw system
// calls here; the handler is its first word everywhere. All zero: SIG_DFL, no
// flags, an empty mask.
using KernelSigaction = unsigned long[8];
const KernelSigaction kDefaultAction = {};
const unsigned long kEmptyMask[2] = {};
constexpr long kSigsetBytes = 8;  // the kernel's sigset_t: 64 signals

[[noreturn]] inline void fail(ChildPlan* plan, long ret) {
  *plan->failure = static_cast<int>(-ret);
  for (;;) raw::syscall4(SYS_exit, 127, 0, 0, 0);
}

// Moves a descriptor above the standard three, where the dup3 calls below can
// neither clobber it nor be asked to copy it onto itself.
inline long aboveStandard(long fd) {
  if (fd < 0 || fd > 2) return fd;
  return raw::syscall4(SYS_fcntl, fd, F_DUPFD, 3, 0);
}

inline long onto(long fd, long target) {
  if (fd == target) return 0;
  return raw::syscall4(SYS_dup3, fd, target, 0, 0);
}

inline long openDevNull(long flags) {
  return raw::syscall4(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/dev/null"), flags, 0);
}

}  // namespace

int childMain(void* arg) {
  ChildPlan* plan = static_cast<ChildPlan*>(arg);
  long ret;

  for (long sig = 1; sig <= 64; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    KernelSigaction old;
    if (raw::syscall4(SYS_rt_sigaction, sig, 0, reinterpret_cast<long>(&old), kSigsetBytes) != 0) continue;
    const unsigned long handler = old[0];
    if (handler == reinterpret_cast<unsigned long>(SIG_DFL)) continue;
    if (handler == reinterpret_cast<unsigned long>(SIG_IGN) && ((kSignalsAlwaysDefault >> (sig - 1)) & 1) == 0) continue;
    raw::syscall4(SYS_rt_sigaction, sig, reinterpret_cast<long>(&kDefaultAction), 0, kSigsetBytes);
  }

  if ((ret = raw::syscall4(SYS_setpgid, 0, 0, 0, 0)) < 0) fail(plan, ret);

  // Lowering one's own priority is always allowed; a sandbox that refuses the
  // call leaves the command at the daemon's priority rather than unstarted.
  if (plan->setNice) (void)raw::syscall4(SYS_setpriority, PRIO_PROCESS, 0, plan->nice, 0);

  long out = aboveStandard(plan->out);
  if (out < 0 && plan->out >= 0) fail(plan, out);
  long err = aboveStandard(plan->err);
  if (err < 0 && plan->err >= 0) fail(plan, err);

  long in = openDevNull(O_RDONLY);
  if (in < 0) fail(plan, in);
  if ((ret = onto(in, 0)) < 0) fail(plan, ret);

  if (out < 0) {
    out = openDevNull(O_WRONLY);
    if (out < 0) fail(plan, out);
    err = out;
  }
  if ((ret = onto(out, 1)) < 0) fail(plan, ret);
  if ((ret = onto(err, 2)) < 0) fail(plan, ret);

  // Every other descriptor goes, whatever RLIMIT_NOFILE is.
  if ((ret = raw::syscall4(SYS_close_range, 3, ~0U, 0, 0)) < 0) fail(plan, ret);

  // No handler of the daemon is left to run here: the mask may open.
  raw::syscall4(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(kEmptyMask), 0, kSigsetBytes);
  ret = raw::syscall4(SYS_execve, reinterpret_cast<long>(plan->path), reinterpret_cast<long>(plan->argv),
                      reinterpret_cast<long>(plan->envp), 0);
  fail(plan, ret);
}

}  // namespace korvo

#endif
