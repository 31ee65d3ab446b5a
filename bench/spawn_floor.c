/* The floor for the daemon's cost per run: a bare loop of posix_spawn of
 * "/bin/sh" "-c" SCRIPT with stdout on a pipe read to end of file, then
 * waitpid, for SECONDS of wall time. Prints the parent's own CPU per spawn
 * (getrusage RUSAGE_SELF) in microseconds and the number of spawns. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

static double cpuSeconds(void) {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return (double)(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         (double)(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

static double wallSeconds(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: spawn_floor SECONDS SCRIPT\n");
    return 2;
  }
  double seconds = atof(argv[1]);
  char *args[] = {"/bin/sh", "-c", argv[2], NULL};
  char buf[4096];
  double start = cpuSeconds();
  double begin = wallSeconds();
  long count = 0;
  for (; count == 0 || wallSeconds() - begin < seconds; ++count) {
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
  printf("%.1f %ld\n", used / (double)count * 1e6, count);
  return 0;
}
