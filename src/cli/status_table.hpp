// The table `korvo status` prints: failing checks first, as the status page
// orders them, and the worst status as the exit code. Pure: the caller
// decides about colour and prints.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvo::cli {

struct CheckRow {
  std::string name;
  std::string file;
  std::int64_t status = 0;  // what the last run returned
  std::string output;
  std::int64_t nextRunIn = 0;  // seconds
  std::string suppressed;      // "", "silenced", "acknowledged"
};

// The status's word: OK, WARNING, CRITICAL, UNKNOWN, KILLED (-1), else EXIT N.
std::string statusWord(std::int64_t status);

// CRITICAL, WARNING, UNKNOWN, any other, OK: 0 is the most urgent.
int urgency(std::int64_t status);

// The rows in the order shown: by urgency, then by name, then by file.
void sortForShow(std::vector<CheckRow>& rows);

// The exit code of a plugin for the worst of `rows`: 2, 1, 3 (UNKNOWN and
// any other status) or 0; 0 for no rows.
int worstExitCode(const std::vector<CheckRow>& rows);

// "12s", "4m", "1h5m", "now" for 0 or less.
std::string shortDuration(std::int64_t seconds);

// The table with its header, one line per row in the given order, columns
// aligned; only the first line of each output. With `colour`, the status
// words are coloured with ANSI escapes.
std::string renderStatusTable(const std::vector<CheckRow>& rows, bool colour);

}  // namespace korvo::cli
