// Rendering of the check list for a terminal and for scripts: the status word
// is always the first column, so `awk '$1 != "OK"'` works on it; a check's
// output is cut to its first line, never to a width, as a pipe has none.
#include "cli/status_table.hpp"

#include <algorithm>
#include <tuple>

namespace korvo::cli {

namespace {

constexpr const char* kReset = "\x1b[0m";

const char* colourOf(std::int64_t status) {
  switch (status) {
    case 0: return "\x1b[32m";    // green
    case 1: return "\x1b[33m";    // yellow
    case 2: return "\x1b[1;31m";  // bold red
    default: return "\x1b[35m";   // magenta: UNKNOWN and any other
  }
}

// Column widths count bytes; names are mostly ASCII, and a wider character
// only shifts its own line.
void pad(std::string& line, const std::string& cell, std::size_t width) {
  line += cell;
  line.append(width > cell.size() ? width - cell.size() : 0, ' ');
  line += "  ";
}

std::string firstLine(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // A terminal escape in a plugin's output must not reach the terminal.
  for (char& c : line) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return line;
}

}  // namespace

std::string statusWord(std::int64_t status) {
  switch (status) {
    case 0: return "OK";
    case 1: return "WARNING";
    case 2: return "CRITICAL";
    case 3: return "UNKNOWN";
    case -1: return "KILLED";
    default: return "EXIT " + std::to_string(status);
  }
}

int urgency(std::int64_t status) {
  switch (status) {
    case 2: return 0;
    case 1: return 1;
    case 3: return 2;
    case 0: return 4;
    default: return 3;
  }
}

void sortForShow(std::vector<CheckRow>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const CheckRow& a, const CheckRow& b) {
    return std::forward_as_tuple(urgency(a.status), a.name, a.file) <
           std::forward_as_tuple(urgency(b.status), b.name, b.file);
  });
}

int worstExitCode(const std::vector<CheckRow>& rows) {
  int worst = 4;
  for (const CheckRow& r : rows) worst = std::min(worst, urgency(r.status));
  switch (worst) {
    case 0: return 2;
    case 1: return 1;
    case 2:
    case 3: return 3;
    default: return 0;
  }
}

std::string shortDuration(std::int64_t seconds) {
  if (seconds <= 0) return "now";
  const std::int64_t d = seconds / 86400, h = seconds % 86400 / 3600, m = seconds % 3600 / 60, s = seconds % 60;
  std::string out;
  if (d) out += std::to_string(d) + "d";
  if (h) out += std::to_string(h) + "h";
  // Past an hour, seconds are noise.
  if (m && d == 0) out += std::to_string(m) + "m";
  if (s && d == 0 && h == 0) out += std::to_string(s) + "s";
  return out;
}

std::string renderStatusTable(const std::vector<CheckRow>& rows, bool colour) {
  struct Cells {
    std::string word, name, next, quiet, output;
    std::int64_t status;
  };
  std::vector<Cells> cells;
  cells.push_back({"STATUS", "NAME", "NEXT", "QUIET", "OUTPUT", 0});
  for (const CheckRow& r : rows) {
    cells.push_back({statusWord(r.status), firstLine(r.name), shortDuration(r.nextRunIn),
                     r.suppressed.empty() ? "-" : firstLine(r.suppressed), firstLine(r.output), r.status});
  }
  std::size_t w[4] = {0, 0, 0, 0};
  for (const Cells& c : cells) {
    w[0] = std::max(w[0], c.word.size());
    w[1] = std::max(w[1], c.name.size());
    w[2] = std::max(w[2], c.next.size());
    w[3] = std::max(w[3], c.quiet.size());
  }
  std::string out;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const Cells& c = cells[i];
    std::string line;
    if (colour && i > 0) {
      // The escapes go around the word only, so the padding stays aligned.
      line += colourOf(c.status);
      line += c.word;
      line += kReset;
      line.append(w[0] - c.word.size() + 2, ' ');
    } else {
      pad(line, c.word, w[0]);
    }
    pad(line, c.name, w[1]);
    pad(line, c.next, w[2]);
    pad(line, c.quiet, w[3]);
    line += c.output;
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out;
}

}  // namespace korvo::cli
