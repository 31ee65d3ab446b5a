// What every command's shell starts with, whichever way it is started: the
// shell's path and the signals it gets at their defaults. Shared by the clone
// launcher and the posix_spawn path so that the two cannot drift apart.
#pragma once

#include <csignal>

namespace korvo {

inline constexpr char kShellPath[] = "/bin/sh";

// The signals every command starts with at their default, even when the
// daemon (or whoever started it) ignores them; bit N-1 for signal N.
inline constexpr unsigned long long kSignalsAlwaysDefault =
    (1ULL << (SIGINT - 1)) | (1ULL << (SIGTERM - 1)) | (1ULL << (SIGQUIT - 1)) | (1ULL << (SIGCHLD - 1)) |
    (1ULL << (SIGPIPE - 1));

}  // namespace korvo
