/* The floor for the daemon's cost per run: a bare loop of posix_spawn of
 * "/bin/sh" "-c" SCRIPT with stdout on a pipe read to end of file, then
 * waitpid. Prints the parent's own CPU per spawn (getrusage RUSAGE_SELF). */
#define _GNU_SOURCE
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

static double cpuSeconds(void) {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return (double)(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         (double)(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: spawn_floor COUNT SCRIPT\n");
    return 2;
  }
  long count = atol(argv[1]);
  char *args[] = {"/bin/sh", "-c", argv[2], NULL};
  char buf[4096];
  double start = cpuSeconds();
  for (long i = 0; i < count; ++i) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return 1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    pid_t pid;
    int err = posix_spawn(&pid, "/bin/sh", &fa, NULL, args, environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (err != 0) return 1;
    while (read(fds[0], buf, sizeof buf) > 0) {
    }
    close(fds[0]);
    int status;
    waitpid(pid, &status, 0);
  }
  double used = cpuSeconds() - start;
  printf("%.1f\n", used / (double)count * 1e6);
  return 0;
}
