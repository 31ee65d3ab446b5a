// The history file: each check's latest events and since when it has had its status, saved
// beside the state file ("STATEFILE.history"), one JSON object a line, by the state file's crash
// safe writer and mode 0600. Checks are named by their file names. Runs on the loop thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/check_history.hpp"
#include "core/check_table.hpp"

namespace korvo {

// STATEFILE.history; empty when the state file's path is empty (nothing is kept).
std::string historyPathFor(const std::string& stateFilePath);

// Each check in table order: its "since" line, then its events, oldest first.
std::string encodeHistory(const CheckHistory& history, const CheckTable& table);

// Puts what `text` holds into `history`, bound to the checks of `table` by file name (a check
// that is gone is dropped). The error line names the first line that is not an entry; nothing is
// taken from such a file.
std::optional<std::string> decodeHistory(std::string_view text, CheckHistory& history, const CheckTable& table);

// Saves the history; error text or nullopt. Never logs.
std::optional<std::string> writeHistoryFile(const CheckHistory& history, const CheckTable& table,
                                            const std::string& path);

// Start-up step: removes what cut-short saves left, then loads the file when there is one; logs
// "Loaded history from PATH" or why not (a missing file is not a fault: nothing logged).
void runHistoryLoadingStep(CheckHistory& history, const CheckTable& table, const std::string& path);

// When the history is written: a busy daemon records many events a second, so a save follows
// them at most every kMinSaveGap; a stop and a reload save at once.
class HistorySaver {
 public:
  static constexpr std::int64_t kMinSaveGapMs = 5000;
  HistorySaver(const CheckHistory& history, const CheckTable& table, std::string path)
      : history_(history), table_(table), path_(std::move(path)) {}
  const std::string& path() const { return path_; }
  // Saves when the history moved on and the last save is kMinSaveGapMs old (or `now` forces it).
  void saveIfDue(std::int64_t nowMs, bool force = false);

 private:
  const CheckHistory& history_;
  const CheckTable& table_;
  std::string path_;
  std::uint64_t saved_ = 0;
  std::int64_t savedAtMs_ = 0;
};

}  // namespace korvo
