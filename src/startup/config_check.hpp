// The configuration check (`korvo --check-config`): reads the daemon
// configuration file and every check file as start-up would, starts nothing,
// and reports what start-up would silently drop, ignore or adjust.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access/allow_list.hpp"

namespace korvo {

struct Finding {
  std::string file;
  int line = 0;  // 1-based; 0 when no single line is at fault
  bool error = false;
  std::string text;
};

// "FILE:LINE: error: TEXT" (or "warning"); "FILE: ..." without a line.
std::string formatFinding(const Finding& f);

// Opens the status service's listening socket for a moment and closes it
// again: the error line the service would log, or nullopt, and which clients
// the address lets in when that is known (for the allow list's entries).
struct ListenProbeResult {
  std::optional<std::string> error;
  std::optional<PeerFamilies> families;
};
using ListenProbe = std::function<ListenProbeResult(const std::string& address, const std::string& port)>;

struct ConfigCheckReport {
  std::vector<Finding> findings;
  std::size_t checkFiles = 0;
  std::size_t errors() const;
  std::size_t warnings() const;
};

// Errors: a file that cannot be parsed, an unknown key, a plugin or notifier
// that does not exist or is not executable, a state file folder that cannot
// be written, a listen address or port that cannot be used, an allow list that
// cannot be read, a check directory that cannot be listed. Warnings: values
// that start-up adjusts (an interval under 5 s), policy values it ignores,
// names used more than once, an empty stateFile, allow entries that never
// match. Never logs; `probe` may be empty (no listen check).
ConfigCheckReport checkConfiguration(const std::string& configPath, const std::optional<std::string>& envHostname,
                                     const ListenProbe& probe);

// Levenshtein distance of two byte strings.
std::size_t editDistance(std::string_view a, std::string_view b);

// The known key nearest to `key` (an edit distance of at most 2, or of at
// most a third of the key's length when that is larger), or nullopt.
std::optional<std::string_view> nearestKey(std::string_view key, const std::vector<std::string_view>& known);

// The keys Korvo reads in the daemon configuration's section main, and in a
// check file's section config.
const std::vector<std::string_view>& knownMainKeys();
const std::vector<std::string_view>& knownCheckKeys();

}  // namespace korvo
