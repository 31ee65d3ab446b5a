// The clone launcher's child up to its exec, driven directly: it must stay
// well inside its small stack, report a failed step through its plan, and put
// descriptors that arrive as 1 and 2 in the right places.
#include "exec/launch/clone_child.hpp"

#if KORVO_CHILD_START

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

extern char** environ;

namespace korvo {
namespace {

// Runs childMain like the daemon does, but waits for its exec or end
// (CLONE_VFORK) so that its stack can be looked at afterwards. Returns the
// wait status.
int runChild(ChildPlan& plan, unsigned char* stack, std::size_t stackBytes) {
  plan.pending = 1;
  pid_t pid = ::clone(childMain, stack + stackBytes, CLONE_VM | CLONE_VFORK | CLONE_CHILD_CLEARTID | SIGCHLD,
                      &plan, nullptr, nullptr, &plan.pending);
  EXPECT_GT(pid, 0) << std::strerror(errno);
  int status = -1;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return status;
}

TEST(ChildStart, AFailedExecIsReportedAndTheStackStaysSmall) {
  if (!korvo::testing::emulator().empty())
    GTEST_SKIP() << "under emulation: qemu-user runs a vfork-style clone as a plain fork, so the child's "
                    "report and its stack never reach the test's memory";
  // Four times the slice, filled with a pattern: the bytes it still holds
  // from the bottom show how deep the child went.
  alignas(64) static unsigned char stack[4 * kChildStackBytes];
  std::memset(stack, 0xA5, sizeof stack);
  char sh[] = "/nonexistent/sh";
  char* argv[] = {sh, nullptr};
  int failure = 0;
  ChildPlan plan;
  plan.path = sh;
  plan.argv = argv;
  plan.envp = environ;
  plan.failure = &failure;

  int status = runChild(plan, stack, sizeof stack);

  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 127) << status;
  EXPECT_EQ(failure, ENOENT);
  EXPECT_EQ(plan.pending, 0);  // cleared by the kernel as the child ended
  std::size_t untouched = 0;
  while (untouched < sizeof stack && stack[untouched] == 0xA5) ++untouched;
  EXPECT_LT(sizeof stack - untouched, kChildStackBytes / 2);
}

TEST(ChildStart, StreamsThatArriveAsOneAndTwoAreNotMixedUp) {
  // A daemon started with its standard streams closed gets its pipes as low
  // descriptors; here the shell's stdout arrives as 2 and its stderr as 1.
  int outPipe[2];
  int errPipe[2];
  ASSERT_EQ(::pipe(outPipe), 0);
  ASSERT_EQ(::pipe(errPipe), 0);
  pid_t helper = ::fork();
  ASSERT_GE(helper, 0);
  if (helper == 0) {
    // The helper's own 1 and 2 become the crossed pipes.
    if (::dup2(outPipe[1], 2) < 0 || ::dup2(errPipe[1], 1) < 0) ::_exit(3);
    alignas(64) static unsigned char stack[kChildStackBytes];
    char sh[] = "/bin/sh";
    char dashC[] = "-c";
    char line[] = "echo to-out; echo to-err >&2";
    char* argv[] = {sh, dashC, line, nullptr};
    int failure = 0;
    ChildPlan plan;
    plan.path = sh;
    plan.argv = argv;
    plan.envp = environ;
    plan.out = 2;
    plan.err = 1;
    plan.failure = &failure;
    int status = runChild(plan, stack, sizeof stack);
    ::_exit(WIFEXITED(status) && WEXITSTATUS(status) == 0 && failure == 0 ? 0 : 4);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  int status = -1;
  ASSERT_EQ(::waitpid(helper, &status, 0), helper);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  auto drain = [](int fd) {
    std::string s;
    char buf[256];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return s;
  };
  EXPECT_EQ(drain(outPipe[0]), "to-out\n");
  EXPECT_EQ(drain(errPipe[0]), "to-err\n");
}

}  // namespace
}  // namespace korvo

#endif
