// posix_spawn with the attributes and file actions that give the shell the
// same start as the clone launcher's child.
#include "exec/launch/posix_spawn_start.hpp"

#include <csignal>
#include <fcntl.h>
#include <spawn.h>

#include "exec/launch/start_rules.hpp"

namespace korvo {

namespace {

constexpr char kDashC[] = "-c";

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

}  // namespace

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

  char* const argv[] = {const_cast<char*>(kShellPath), const_cast<char*>(kDashC),
                        const_cast<char*>(commandLine.c_str()), nullptr};
  return ::posix_spawn(&pid, kShellPath, &fa.actions, &sa.attr, argv, envp);
}

}  // namespace korvo
