// Each verb's words: exact counts, `--all` only where it is allowed, and no
// option that a check name could be mistaken for.
#include "cli/arguments.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

namespace korvo::cli {

namespace {

// Turns the words after the program name into one Invocation, or into a single line that says what
// was wrong with them. The table below drives it: isVerb and parseArguments look the verb up
// there, and usageOf takes the usage text from the same row. parseArguments first strips a leading
// `--all` and then a leading `--`, in that order, and after that the switch checks the count of
// the words left and shares them out. Nothing is kept between calls.
struct VerbName {
  std::string_view word;
  Verb verb;
  std::string_view usage;
};

constexpr std::array<VerbName, 8> kVerbs{{
    {"status", Verb::Status, "korvo status [NAME]"},
    {"run", Verb::Run, "korvo run NAME"},
    {"silence", Verb::Silence, "korvo silence NAME|--all DURATION [REASON...]"},
    {"unsilence", Verb::Unsilence, "korvo unsilence ID|NAME|--all"},
    {"ack", Verb::Ack, "korvo ack NAME [REASON...]"},
    {"silences", Verb::Silences, "korvo silences"},
    {"exec", Verb::Exec, "korvo exec NAME -- COMMAND [ARGS...]"},
    {"submit", Verb::Submit, "korvo submit NAME STATUS [OUTPUT...]"},
}};

std::string usageOf(const VerbName& v) { return "usage: " + std::string(v.usage); }

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A word that starts with '-' is an option; `--` ends the options, so a
// check whose name starts with '-' can still be named.
bool isOption(std::string_view s) { return s.size() > 1 && s[0] == '-'; }

// The words from `from` up to but not including `to`, with one blank between them. An empty range
// gives an empty string, which is how a missing REASON or OUTPUT comes out.
std::string joined(std::vector<std::string>::const_iterator from, std::vector<std::string>::const_iterator to) {
  std::string out;
  for (auto it = from; it != to; ++it) {
    if (!out.empty()) out.push_back(' ');
    out += *it;
  }
  return out;
}

}  // namespace

// The match is exact and case-sensitive, so "Status" is no verb.
bool isVerb(std::string_view word) {
  return std::any_of(kVerbs.begin(), kVerbs.end(), [&](const VerbName& v) { return v.word == word; });
}

Parsed parseArguments(const std::vector<std::string>& args) {
  if (args.empty()) return std::string("no verb given");
  const auto found = std::find_if(kVerbs.begin(), kVerbs.end(), [&](const VerbName& v) { return v.word == args[0]; });
  if (found == kVerbs.end()) return "unknown verb \"" + args[0] + "\"";
  const VerbName& v = *found;

  // The words after the verb, with one leading `--` dropped; `--all` is
  // recognised before it only.
  std::vector<std::string> words(args.begin() + 1, args.end());
  // `ended` remembers that `--` was given: it lets a first word starting with '-' through and
  // makes `unsilence` read digits as a name.
  bool all = false;
  bool ended = false;
  if (!words.empty() && words[0] == "--all") {
    all = true;
    words.erase(words.begin());
  }
  if (!words.empty() && words[0] == "--") {
    ended = true;
    words.erase(words.begin());
  }
  // Only the first word is tested, so a later word such as a REASON of "-5 degrees" passes as it
  // is.
  if (!ended && !words.empty() && isOption(words[0])) return "unknown option \"" + words[0] + "\"; " + usageOf(v);

  Invocation inv;
  inv.verb = v.verb;
  inv.all = all;
  const bool allowsAll = v.verb == Verb::Silence || v.verb == Verb::Unsilence;
  if (all && !allowsAll) return "--all is not an option of " + std::string(v.word) + "; " + usageOf(v);
  // The index where the words after NAME begin. `silence web 30m disk swap` has the duration at
  // words[1] and the reason from words[2]; `silence --all 30m disk swap` has them at words[0] and
  // from words[1].
  const std::size_t named = all ? 0 : 1;  // words taken by NAME

  switch (v.verb) {
    case Verb::Status:
      if (words.size() > 1) return usageOf(v);
      if (!words.empty()) inv.check = words[0];
      break;
    case Verb::Run:
      if (words.size() != 1) return usageOf(v);
      inv.check = words[0];
      break;
    case Verb::Silences:
      if (!words.empty()) return usageOf(v);
      break;
    case Verb::Unsilence:
      if (words.size() != named) return usageOf(v);
      if (!all) {
        // `unsilence 42` means the silence with id 42, while `unsilence -- 42` means the check
        // named 42.
        if (allDigits(words[0]) && !ended) inv.silenceId = words[0];
        else inv.check = words[0];
      }
      break;
    case Verb::Silence:
      if (words.size() < named + 1) return usageOf(v);
      if (!all) inv.check = words[0];
      inv.duration = words[named];
      inv.reason = joined(words.begin() + static_cast<std::ptrdiff_t>(named) + 1, words.end());
      break;
    case Verb::Exec: {
      // The command's own words are never read as options of ours.
      const std::size_t from = words.size() > 1 && words[1] == "--" ? 2 : 1;
      // The `--` after NAME may be left out, but a command may not: both `exec job` and `exec job
      // --` end here.
      if (words.size() <= from) return usageOf(v);
      inv.check = words[0];
      inv.command.assign(words.begin() + static_cast<std::ptrdiff_t>(from), words.end());
      break;
    }
    case Verb::Submit:
      if (words.size() < 2) return usageOf(v);
      // The length test must come before std::stoi, which throws on a number too large for an int.
      // "255" passes, "256" fails on its value and "1000" on its length.
      if (!allDigits(words[1]) || words[1].size() > 3 || std::stoi(words[1]) > 255) {
        return "status \"" + words[1] + "\" is not a whole number from 0 to 255; " + usageOf(v);
      }
      inv.check = words[0];
      inv.status = std::stoi(words[1]);
      inv.reason = joined(words.begin() + 2, words.end());
      break;
    case Verb::Ack:
      if (words.empty()) return usageOf(v);
      inv.check = words[0];
      inv.reason = joined(words.begin() + 1, words.end());
      break;
  }
  return inv;
}

}  // namespace korvo::cli
