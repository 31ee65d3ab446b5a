// The history of each check: its latest events (status changes, notifications sent, failed or not
// sent and why, silences, acknowledgements, actions) and since when it has had its status. Held by
// the daemon's owner beside the table, like the quiet store; kept only with the control API.
// Pure: times come in as arguments (seconds since the epoch); nothing here logs or touches a file.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/check_table.hpp"
#include "core/silences.hpp"

namespace korvo {

// One event: when, and what, as the JSON fields after "at" (`"kind":"status","from":0,...`, no
// braces): the kind ("status", "notified", "failed", "suppressed", "silence", "ack", "action")
// first, then its own fields. Kept encoded, the form the API and the file both write, so that a
// board with many checks holds one short string per event.
struct HistoryEvent {
  HistoryEvent(std::int64_t at, std::string_view kind);

  std::int64_t at = 0;
  std::string fields;

  HistoryEvent& text(std::string_view name, std::string_view value);
  HistoryEvent& number(std::string_view name, std::int64_t value);
};

// The events as they are made. Texts from outside (a plugin's output, a reason) are cut to their
// first line and at most kMaxEventText bytes, so that the history stays small on a board.
inline constexpr std::size_t kMaxEventText = 200;
std::string eventText(std::string_view text);
HistoryEvent statusEvent(std::int64_t at, std::int32_t from, std::int32_t to, std::string_view output);
HistoryEvent notifiedEvent(std::int64_t at, std::string_view notifier, std::int32_t status);
HistoryEvent failedEvent(std::int64_t at, std::string_view notifier, std::int32_t status, std::string_view error);
HistoryEvent suppressedEvent(std::int64_t at, std::string_view reason, std::int32_t status);
HistoryEvent silenceEvent(std::int64_t at, std::string_view what, const Silence& s);
HistoryEvent ackEvent(std::int64_t at, std::string_view what, const Acknowledgement& a);
HistoryEvent actionEvent(std::int64_t at, std::string_view outcome, std::optional<std::int32_t> exitCode);

// Since when a check has had its (confirmed) status.
struct StatusSince {
  std::int32_t status = 0;
  std::int64_t at = 0;
};

class CheckHistory {
 public:
  using Id = CheckTable::Id;
  static constexpr std::size_t kPerCheck = 100;

  // Nothing is kept until enabled: without the control API there is no history at all.
  bool enabled() const { return enabled_; }
  void enable() { enabled_ = true; }

  // The oldest event goes once the check holds kPerCheck.
  void add(Id check, HistoryEvent e);
  const std::deque<HistoryEvent>* eventsFor(Id check) const;

  // A change to `status` at `at`.
  void changedTo(Id check, std::int32_t status, std::int64_t at);
  // A run that left the check at `status`: unless it is known since when, from now.
  void seen(Id check, std::int32_t status, std::int64_t at);
  const StatusSince* sinceFor(Id check) const;

  // After a reload: a check that left the table leaves its history.
  void forgetChecksNotIn(const CheckTable& table);

  // Loading: what the file held, by the checks' identities.
  void restore(Id check, std::deque<HistoryEvent> events, std::optional<StatusSince> since);

  // Moves on with every change the history file holds.
  std::uint64_t version() const { return version_; }

 private:
  bool enabled_ = false;
  std::unordered_map<Id, std::deque<HistoryEvent>> events_;
  std::unordered_map<Id, StatusSince> since_;
  std::uint64_t version_ = 0;
};

}  // namespace korvo
