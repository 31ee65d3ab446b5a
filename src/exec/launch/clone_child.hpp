// The clone launcher's child: the code of a new process between the clone and
// its exec of /bin/sh, while it still shares the daemon's memory. It reads
// only its ChildPlan and what that points to, calls nothing (raw system calls
// only: no errno, no C library, no sanitizer checks), and runs on a small
// stack of its own; the file is always built optimised and without
// instrumentation, so that stack stays a few hundred bytes whatever the build.
#pragma once

#include <csignal>
#include <cstddef>
#include <sys/syscall.h>

#include "exec/launch/raw_syscall.hpp"
#include "exec/launch/start_rules.hpp"

// 1 where the child code exists: raw system calls and close_range (which the
// kernel has from 5.9; the daemon asks it at run time).
#if KORVO_HAVE_RAW_SYSCALL && defined(SYS_close_range)
#define KORVO_CHILD_START 1
#else
#define KORVO_CHILD_START 0
#endif

namespace korvo {

// What the child reads, prepared before the clone and left alone by the
// daemon until `pending` is zero.
struct ChildPlan {
  const char* path = kShellPath;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int out = -1;  // stdout and stderr of the shell; -1: /dev/null for both
  int err = -1;
  // Where the child writes the errno of a step that failed before the shell;
  // it then ends with status 127.
  int* failure = nullptr;
  // The nice value the shell starts with, when `setNice`; otherwise it keeps
  // the daemon's.
  bool setNice = false;
  int nice = 0;
  // Set before the clone; the kernel clears it (CLONE_CHILD_CLEARTID) when
  // the child lets go of the daemon's memory, at its exec or its end.
  int pending = 0;
};

// The stack each child gets; it uses a small part of it.
inline constexpr std::size_t kChildStackBytes = 1024;

#if KORVO_CHILD_START
// The clone's entry point; `arg` is the ChildPlan. Never returns: execs the
// shell or ends the process with status 127. Handlers of the daemon become
// defaults, and so do SIGINT, SIGTERM, SIGQUIT, SIGCHLD and SIGPIPE even when
// ignored (other ignored signals stay ignored); its own process group;
// /dev/null on stdin; `out` and `err` on stdout and stderr; every other
// descriptor closed; an empty signal mask; the plan's nice value, if it has one.
int childMain(void* arg);
#endif

}  // namespace korvo
