// The C library's way to start the shell: posix_spawn, which returns once the
// new process has become the shell or failed to. The tested fallback of the
// clone launcher, and the only way where that is unavailable or when
// KORVO_LIBRARY_PATHS=1 asks for the library's paths. Never logs.
#pragma once

#include <string>
#include <sys/types.h>

namespace korvo {

// Starts "/bin/sh" "-c" `commandLine` with `envp` as launcher.hpp describes.
// Returns 0 or the errno of a failed start, which glibc reports also when the
// exec of /bin/sh failed (it then reaps the child itself).
int posixSpawnShell(const std::string& commandLine, char* const envp[], int out, int err, pid_t& pid);

}  // namespace korvo
