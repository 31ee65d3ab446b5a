// The client verbs of the program: `korvo status`, `run`, `silence`,
// `unsilence`, `ack`, `silences`, each one or a few requests to the daemon's
// control API. What a verb prints on standard output is meant for people and
// scripts alike; every failure is one line on standard error and an exit
// code of its own.
#pragma once

#include <string>
#include <vector>

#include "cli/endpoint.hpp"

namespace korvo::cli {

// The exit codes (sysexits.h's numbers).
inline constexpr int kExitUsage = 64;
inline constexpr int kExitBadRequest = 65;
inline constexpr int kExitNotFound = 66;
inline constexpr int kExitUnreachable = 69;
inline constexpr int kExitBadAnswer = 76;
inline constexpr int kExitRefused = 77;
inline constexpr int kExitConfiguration = 78;

struct Terminal {
  bool stdoutIsTerminal = false;
  bool colour = false;  // a terminal, and NO_COLOR unset or empty
};

// `args`: the words after the program's name, the verb first.
int runClient(const std::vector<std::string>& args, const ClientEnvironment& env, const Terminal& terminal);

// The verbs' help, for `korvo --help`.
extern const char* const kClientUsage;

}  // namespace korvo::cli
