// Silences and acknowledgements, the operator's "stay quiet" beside the check table, and the
// decision whether a check's notification is sent. Held by the daemon's owner like the run
// statistics, never in a record's JSON form. Pure: the time comes in as an argument (seconds
// since the epoch); nothing here logs or touches a file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/check_table.hpp"

namespace korvo {

// Every check named `check` (by its Name or its file name; "*" names them all) keeps its
// notifiers quiet until `until`. Every silence ends: there is none without an end.
struct Silence {
  std::uint64_t id = 0;  // positive, never given out twice
  std::string check;
  std::int64_t until = 0;
  std::string reason;
  std::string by;
  std::int64_t created = 0;
  bool actions = false;  // also holds back the check's action, not only its notifiers

  bool covers(std::string_view name, std::string_view file) const {
    return check == "*" || check == name || check == file;
  }
};

// A failing check's notifiers stay quiet until its status changes (or `until`).
struct Acknowledgement {
  std::string check;  // the check's Name when it was made
  std::string file;
  std::int32_t status = 0;  // the status acknowledged
  std::string reason;
  std::string by;
  std::int64_t created = 0;
  std::optional<std::int64_t> until;
};

// What keeps a check's notifiers quiet now: an acknowledgement comes first, since it is
// about this very check; otherwise the covering silence that ends last.
// A check that another depends on (Parent) and a flapping check (Flapping) are held back by
// the check run, never by the store.
struct Suppression {
  enum class Kind { Silenced, Acknowledged, Parent, Flapping };
  Kind kind = Kind::Silenced;
  const Silence* silence = nullptr;      // for Silenced
  const Acknowledgement* ack = nullptr;  // for Acknowledged
  std::string parent;                    // for Parent: the name of the check that is not OK
};

// Notifications not sent, per check, for the metrics.
struct SuppressedCounts {
  std::uint64_t silenced = 0;
  std::uint64_t acknowledged = 0;
  std::uint64_t parent = 0;
  std::uint64_t flapping = 0;
};

// A silence or an acknowledgement made or ended, for the checks' history.
struct QuietNote {
  bool made = true;
  std::optional<Silence> silence;  // else the acknowledgement of `check`
  CheckTable::Id check = 0;
  Acknowledgement ack;
};

// A time as RFC 3339 in UTC with whole seconds: "2027-01-01T23:30:00Z".
std::string rfc3339(std::int64_t secondsSinceEpoch);

// The wall clock in whole seconds since the epoch, the time silences are kept in.
std::int64_t wallSeconds();

// The one line logged for a notification not sent.
std::string suppressedLine(std::string_view name, const Suppression& s);

class QuietStore {
 public:
  using Id = CheckTable::Id;

  // Silences in id order. Ended ones leave at the next expire().
  const std::vector<Silence>& silences() const { return silences_; }
  const Silence& addSilence(std::string check, std::int64_t until, std::string reason, std::string by,
                            std::int64_t created, bool actions = false);
  // The silence ended by hand; nullopt when there is no such silence.
  std::optional<Silence> removeSilence(std::uint64_t id);
  // The silence in force for the check that ends last, or null.
  const Silence* silenceFor(std::string_view name, std::string_view file, std::int64_t now) const;
  // The silence in force for the check that also holds back its action and ends last, if any.
  const Silence* actionSilenceFor(std::string_view name, std::string_view file, std::int64_t now) const;

  // Acknowledgements by the check's identity.
  const std::unordered_map<Id, Acknowledgement>& acknowledgements() const { return acks_; }
  const Acknowledgement* ackFor(Id check, std::int64_t now) const;
  const Acknowledgement& acknowledge(Id check, Acknowledgement ack);
  std::optional<Acknowledgement> removeAck(Id check);
  // A run that left the check at `status`: an acknowledgement of another status has ended.
  void statusSeen(Id check, std::int32_t status);

  std::optional<Suppression> suppression(Id check, std::string_view name, std::string_view file,
                                         std::int64_t now) const;

  // A notification held back: counted, and `notifiedStatus` (the status the notifiers last ran
  // for) kept, unless one is kept already, so that the end of the quiet can tell whether they
  // missed a change.
  void noteSuppressed(Id check, Suppression::Kind kind, std::int32_t notifiedStatus);
  const SuppressedCounts* countsFor(Id check) const;
  // What the notifiers last ran for while their notifications are held back, if they are.
  std::optional<std::int32_t> heldBackStatus(Id check) const {
    const auto it = heldBack_.find(check);
    if (it == heldBack_.end()) return std::nullopt;
    return it->second.status;
  }
  // A check that others depend on is OK: what was held back for them is looked at again.
  void recheck() {
    if (!heldBack_.empty()) ended_ = true;
  }
  // The notifiers ran: nothing is held back for the check any more.
  void notified(Id check) {
    if (!heldBack_.empty()) heldBack_.erase(check);
  }

  // Drops the silences and acknowledgements whose end has come. Walks the store only when the
  // earliest end is due, so the scheduler may ask every pass.
  void expire(std::int64_t now);

  // The checks whose notifiers were held back and are quiet no more, each with the status the
  // notifiers last ran for; they leave the store's memory. Empty unless something ended since
  // the last call.
  struct Released {
    Id check = 0;
    std::int32_t notifiedStatus = 0;
    bool afterSilence = false;  // a silence or an acknowledgement held it back, not only a parent
  };
  std::vector<Released> takeReleased(const CheckTable& table, std::int64_t now);

  // After a reload: a check that left the table drops its acknowledgement and what was held
  // back for it; silences stay until they end.
  void forgetChecksNotIn(const CheckTable& table);

  // Moves on with every change that the silences file holds.
  std::uint64_t version() const { return version_; }
  std::uint64_t nextId() const { return nextId_; }

  // With the history on, every silence and acknowledgement made or ended is noted until taken.
  void keepNotes() { keepNotes_ = true; }
  std::vector<QuietNote> takeNotes() { return std::exchange(notes_, {}); }

  // Loading: entries as saved, and the next id to give out.
  void restore(std::vector<Silence> silences, std::vector<std::pair<Id, Acknowledgement>> acks,
               std::uint64_t nextId);

 private:
  void changed() { ++version_; }
  void noteSilence(bool made, const Silence& s) {
    if (keepNotes_) notes_.push_back({made, s, 0, {}});
  }
  void noteAck(bool made, Id check, const Acknowledgement& a) {
    if (keepNotes_) notes_.push_back({made, std::nullopt, check, a});
  }
  void refreshNextEnd();

  std::vector<Silence> silences_;
  std::unordered_map<Id, Acknowledgement> acks_;
  struct Held {
    std::int32_t status = 0;  // the status the check's notifiers last ran for
    bool quiet = false;       // a silence or an acknowledgement held one back
  };
  std::unordered_map<Id, Held> heldBack_;
  std::unordered_map<Id, SuppressedCounts> counts_;
  std::uint64_t nextId_ = 1;
  std::uint64_t version_ = 0;
  std::optional<std::int64_t> nextEnd_;  // the earliest `until` in the store
  bool ended_ = false;                   // something ended since takeReleased
  bool keepNotes_ = false;
  std::vector<QuietNote> notes_;
};

}  // namespace korvo
