// Fork, exec and a poll loop over the two pipes.
#include "cli/job_run.hpp"

#include <algorithm>
#include <cerrno>
#include <string>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs a command as a child process, passing its output on while keeping the beginning of it. Two
// pipes take the child's stdout and stderr; a poll loop copies each chunk to the matching stream
// of this process and appends it to one shared buffer up to a limit. Once both pipes have ended,
// the child is reaped and its wait status becomes the result.
extern char** environ;

namespace korvo::cli {

namespace {

void writeAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;  // a closed stdout of ours must not stop the job
    data += w;
    n -= static_cast<std::size_t>(w);
  }
}

}  // namespace

// `command` must hold at least one word: the first is the program, looked up on PATH.
JobResult runJob(const std::vector<std::string>& command, std::size_t limit) {
  JobResult r;
  int out[2], err[2];
  // Close-on-exec keeps the original pipe descriptors out of the started program; the dup2 copies
  // on 1 and 2 lack the flag and stay open.
  if (::pipe2(out, O_CLOEXEC) != 0) return {127, 3, std::string("cannot start: ") + std::strerror(errno)};
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return {127, 3, std::string("cannot start: ") + std::strerror(errno)};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  std::vector<char*> argv;
  for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (spawned != 0) {
    ::close(out[0]);
    ::close(err[0]);
    // posix_spawnp returns the error number itself, so errno is not consulted.
    const std::string line = command[0] + ": " + std::strerror(spawned);
    writeAll(STDERR_FILENO, ("korvo: " + line + "\n").data(), line.size() + 8);
    return {127, 3, line};
  }

  // Both streams to their own places and, in the order they came, into the output kept.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  const int to[2] = {STDOUT_FILENO, STDERR_FILENO};
  int open = 2;
  char buf[16384];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < 2; ++k) {
      // A hangup without POLLIN also passes, so the read below can see end of file.
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      const ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fds[k].fd);
        // poll skips negative descriptors, so the other stream can go on alone.
        fds[k].fd = -1;
        --open;
        continue;
      }
      writeAll(to[k], buf, static_cast<std::size_t>(n));
      // With a limit of 10 and 8 bytes held, a read of 5 adds 2. Reading goes on past the limit,
      // or the child would block on a full pipe.
      if (r.output.size() < limit) r.output.append(buf, std::min(static_cast<std::size_t>(n), limit - r.output.size()));
    }
  }
  for (const pollfd& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(wstatus)) {
    r.exitCode = WEXITSTATUS(wstatus);
    r.status = r.exitCode;
  } else if (WIFSIGNALED(wstatus)) {
    // The shell's convention: signal 9 gives 137.
    r.exitCode = 128 + WTERMSIG(wstatus);
    r.status = 3;
    const std::string note = std::string("killed by signal ") + std::to_string(WTERMSIG(wstatus));
    r.output = r.output.empty() ? note : note + "\n" + r.output;
  }
  return r;
}

}  // namespace korvo::cli
