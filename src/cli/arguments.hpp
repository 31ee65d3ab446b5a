// The command line of the client verbs: `korvo VERB ARGS...` into one request
// to make. Pure: never prints, never reads the environment.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvo::cli {

enum class Verb { Status, Run, Silence, Unsilence, Ack, Silences, Exec, Submit };

struct Invocation {
  Verb verb = Verb::Status;
  // The check named (a Name or a file name); empty for `status` of every
  // check, `silences`, and `--all`.
  std::string check;
  bool all = false;          // silence/unsilence --all
  std::string silenceId;     // unsilence ID: digits only
  std::string duration;      // silence DURATION, as written
  std::string reason;        // the REASON words joined by one blank; submit's OUTPUT
  std::vector<std::string> command;  // exec's COMMAND and its ARGS, run without a shell
  int status = 0;                    // submit STATUS: 0 to 255
};

// Either what to do, or the usage error's one line.
using Parsed = std::variant<Invocation, std::string>;

// True when `word` (argv[1]) names a client verb rather than a daemon option.
bool isVerb(std::string_view word);

// `args` are the words after the program name, the verb first.
Parsed parseArguments(const std::vector<std::string>& args);

}  // namespace korvo::cli
