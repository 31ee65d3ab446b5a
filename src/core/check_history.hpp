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
#include <vector>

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

// The latest events of one check, packed back to back in one buffer (each its time, its length and
// its fields), so that a full history costs its text and a few bytes an event rather than an
// allocation and a container slot each: on a board with a thousand checks that is the difference
// between about 7 and 19 MB. Events are added at the back and dropped from the front, both rare
// next to a check's runs.
class EventLog {
 public:
  struct View {
    std::int64_t at = 0;
    std::string_view fields;
  };

  class const_iterator {
   public:
    using value_type = View;
    using difference_type = std::ptrdiff_t;
    const_iterator() = default;
    View operator*() const;
    const_iterator& operator++();
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const const_iterator& o) const { return offset_ == o.offset_; }

   private:
    friend class EventLog;
    const_iterator(const std::vector<char>* bytes, std::size_t offset) : bytes_(bytes), offset_(offset) {}
    const std::vector<char>* bytes_ = nullptr;
    std::size_t offset_ = 0;
  };

  // Adds `e` and drops the oldest events beyond `keep`.
  void push(const HistoryEvent& e, std::size_t keep);

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  const_iterator begin() const { return {&bytes_, 0}; }
  const_iterator end() const { return {&bytes_, bytes_.size()}; }
  View front() const { return *begin(); }
  View back() const { return *const_iterator(&bytes_, lastOffset_); }
  // What the buffer holds, for the memory it costs.
  std::size_t capacity() const { return bytes_.capacity(); }

 private:
  void dropFront();

  // A vector, not a string: a string's reserve doubles whatever it is asked for.
  std::vector<char> bytes_;
  std::size_t count_ = 0;
  std::size_t lastOffset_ = 0;
};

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
  void add(Id check, const HistoryEvent& e);
  const EventLog* eventsFor(Id check) const;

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
  std::unordered_map<Id, EventLog> events_;
  std::unordered_map<Id, StatusSince> since_;
  std::uint64_t version_ = 0;
};

}  // namespace korvo
