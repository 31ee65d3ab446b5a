// The quiet store: silences in id order, acknowledgements by check, and what was held back.
#include "core/silences.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <utility>

#include "core/dependencies.hpp"

namespace korvo {

// Decides whether a check's notification is held back, remembers the checks where one was, and
// hands them out once nothing holds them any more. Silences match by name and file, while
// acknowledgements, counts and held entries are keyed by check id. When a silence or
// acknowledgement ends by removal, expiry or a status change, ended_ is set, and takeReleased then
// goes through the held entries. nextEnd_ caches the earliest end, so that expire can return at
// once while nothing is over.
std::string rfc3339(std::int64_t t) {
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  char buf[32];
  // The Z in the format is literal text, true because gmtime_r filled tm in UTC; t = 0 gives
  // 1970-01-01T00:00:00Z. strftime returns the length without the terminator.
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buf, n);
}

std::int64_t wallSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string suppressedLine(std::string_view name, const Suppression& s) {
  std::string line = "Notification for check " + std::string(name) + " not sent: ";
  // The kind tells which pointer may be followed: suppression() sets silence only for Silenced and
  // ack only for Acknowledged, leaving the other null.
  if (s.kind == Suppression::Kind::Silenced) {
    line += "silenced until " + rfc3339(s.silence->until) + " by " + s.silence->by + ": " + s.silence->reason;
  } else if (s.kind == Suppression::Kind::Acknowledged) {
    line += "acknowledged by " + s.ack->by + ": " + s.ack->reason;
  } else if (s.kind == Suppression::Kind::Parent) {
    line += "depends on " + s.parent + ", which is not OK";
  } else {
    line += "flapping";
  }
  return line;
}

const Silence& QuietStore::addSilence(std::string check, std::int64_t until, std::string reason, std::string by,
                                      std::int64_t created, bool actions) {
  assertOnLoopThread();
  // Ids grow with each call and new silences go to the end, which keeps the vector in the id order
  // that removeSilence's binary search needs.
  silences_.push_back(Silence{nextId_++, std::move(check), until, std::move(reason), std::move(by), created, actions});
  if (!nextEnd_ || until < *nextEnd_) nextEnd_ = until;
  changed();
  noteSilence(true, silences_.back());
  // The reference points into the vector, so a later add, removal or expiry can invalidate it.
  return silences_.back();
}

std::optional<Silence> QuietStore::removeSilence(std::uint64_t id) {
  assertOnLoopThread();
  const auto it = std::lower_bound(silences_.begin(), silences_.end(), id,
                                   [](const Silence& s, std::uint64_t v) { return s.id < v; });
  if (it == silences_.end() || it->id != id) return std::nullopt;
  // Moved out before the erase, which invalidates the iterator; the moved copy serves both the
  // note and the return value.
  Silence gone = std::move(*it);
  silences_.erase(it);
  noteSilence(false, gone);
  ended_ = true;
  // The silence removed may have been the one that ended first, so the earliest end is worked out
  // again.
  refreshNextEnd();
  changed();
  return gone;
}

const Silence* QuietStore::silenceFor(std::string_view name, std::string_view file, std::int64_t now) const {
  const Silence* best = nullptr;
  for (const Silence& s : silences_) {
    // The end is exclusive: a silence until 100 no longer covers at now = 100, even if expire has
    // not removed it yet.
    if (s.until <= now || !s.covers(name, file)) continue;
    // Of several that cover the check, the one lasting longest wins, so the line names the time
    // when quiet really ends. On a tie the lower id stays.
    if (!best || s.until > best->until) best = &s;
  }
  return best;
}

const Silence* QuietStore::actionSilenceFor(std::string_view name, std::string_view file, std::int64_t now) const {
  const Silence* best = nullptr;
  for (const Silence& s : silences_) {
    // The same choice as in silenceFor, but among the silences with actions set, so the two may
    // return different silences for one check.
    if (!s.actions || s.until <= now || !s.covers(name, file)) continue;
    if (!best || s.until > best->until) best = &s;
  }
  return best;
}

const Acknowledgement* QuietStore::ackFor(Id check, std::int64_t now) const {
  const auto it = acks_.find(check);
  if (it == acks_.end()) return nullptr;
  // An acknowledgement without an end never runs out by time; it lasts until it is removed,
  // replaced or the status changes.
  if (it->second.until && *it->second.until <= now) return nullptr;
  return &it->second;
}

const Acknowledgement& QuietStore::acknowledge(Id check, Acknowledgement ack) {
  assertOnLoopThread();
  // The end must be read before ack is moved from. If this replaces an acknowledgement that ended
  // sooner, nextEnd_ may stay too early; expire then makes one pass that finds nothing over and
  // recomputes it.
  if (ack.until && (!nextEnd_ || *ack.until < *nextEnd_)) nextEnd_ = ack.until;
  Acknowledgement& held = acks_[check];
  held = std::move(ack);
  changed();
  noteAck(true, check, held);
  return held;
}

std::optional<Acknowledgement> QuietStore::removeAck(Id check) {
  assertOnLoopThread();
  const auto it = acks_.find(check);
  if (it == acks_.end()) return std::nullopt;
  Acknowledgement gone = std::move(it->second);
  acks_.erase(it);
  noteAck(false, check, gone);
  ended_ = true;
  refreshNextEnd();
  changed();
  return gone;
}

void QuietStore::statusSeen(Id check, std::int32_t status) {
  if (acks_.empty()) return;
  const auto it = acks_.find(check);
  // An acknowledgement holds for one status only: given for 2, it survives further results of 2
  // and ends at the first 1 or 0.
  if (it == acks_.end() || it->second.status == status) return;
  assertOnLoopThread();
  // Noted before the erase, since the note reads the entry.
  noteAck(false, check, it->second);
  acks_.erase(it);
  ended_ = true;
  refreshNextEnd();
  changed();
}

std::optional<Suppression> QuietStore::suppression(Id check, std::string_view name, std::string_view file,
                                                   std::int64_t now) const {
  // An acknowledgement is reported ahead of a silence when both apply, and noteSuppressed counts
  // the kind it is given.
  if (const Acknowledgement* ack = ackFor(check, now)) return Suppression{Suppression::Kind::Acknowledged, nullptr, ack, {}};
  if (const Silence* s = silenceFor(name, file, now)) return Suppression{Suppression::Kind::Silenced, s, nullptr, {}};
  return std::nullopt;
}

void QuietStore::noteSuppressed(Id check, Suppression::Kind kind, std::int32_t notifiedStatus) {
  assertOnLoopThread();
  SuppressedCounts& c = counts_[check];
  switch (kind) {
    case Suppression::Kind::Silenced: ++c.silenced; break;
    case Suppression::Kind::Acknowledged: ++c.acknowledged; break;
    case Suppression::Kind::Parent: ++c.parent; break;
    case Suppression::Kind::Flapping: ++c.flapping; return;  // the flapping's end tells the notifiers
  }
  // try_emplace keeps the status of the first notification held back: if that came with 0 and a
  // later one with 2, the entry still says 0 until it is released.
  Held& held = heldBack_.try_emplace(check, Held{notifiedStatus, false}).first->second;
  // Once set, quiet stays set, so an entry first held by a parent and later by a silence counts as
  // quiet.
  if (kind != Suppression::Kind::Parent) held.quiet = true;
}

const SuppressedCounts* QuietStore::countsFor(Id check) const {
  const auto it = counts_.find(check);
  return it == counts_.end() ? nullptr : &it->second;
}

void QuietStore::refreshNextEnd() {
  // Built anew from what is left, since a removed end cannot be taken out of a minimum; it stays
  // empty when nothing has an end.
  nextEnd_.reset();
  for (const Silence& s : silences_)
    if (!nextEnd_ || s.until < *nextEnd_) nextEnd_ = s.until;
  for (const auto& [id, a] : acks_)
    if (a.until && (!nextEnd_ || *a.until < *nextEnd_)) nextEnd_ = a.until;
}

void QuietStore::expire(std::int64_t now) {
  if (!nextEnd_ || *nextEnd_ > now) return;
  assertOnLoopThread();
  // The predicate runs once per silence, so each end is noted once, and the survivors keep their
  // id order.
  std::erase_if(silences_, [&](const Silence& s) {
    if (s.until > now) return false;
    noteSilence(false, s);
    return true;
  });
  std::erase_if(acks_, [&](const auto& entry) {
    if (!entry.second.until || *entry.second.until > now) return false;
    noteAck(false, entry.first, entry.second);
    return true;
  });
  ended_ = true;
  refreshNextEnd();
  changed();
}

std::vector<QuietStore::Released> QuietStore::takeReleased(const CheckTable& table, std::int64_t now) {
  std::vector<Released> out;
  if (!ended_) return out;
  // Cleared before the scan; an entry that stays held is looked at again only after ended_ has
  // been set anew.
  ended_ = false;
  for (auto it = heldBack_.begin(); it != heldBack_.end();) {
    const std::optional<std::size_t> at = table.indexOf(it->first);
    // The check has left the table, so there is nobody to notify about and the entry is dropped.
    if (!at) {
      it = heldBack_.erase(it);
      continue;
    }
    const std::string& file = *at < table.policies().size() ? table.policies()[*at].file : std::string();
    // A silence that outlasts the check depended on holds the notification back as well.
    if (suppression(it->first, table.read(*at).Name, file, now)) {
      it->second.quiet = true;
      ++it;
      continue;
    }
    // Tested after the silences, so a parent's hold keeps the entry without marking it quiet.
    if (parentHolding(table, *at)) {
      ++it;
      continue;
    }
    out.push_back({it->first, it->second.status, it->second.quiet});
    it = heldBack_.erase(it);
  }
  // Sorting by check id makes the order independent of how the map iterates.
  std::sort(out.begin(), out.end(), [](const Released& a, const Released& b) { return a.check < b.check; });
  return out;
}

void QuietStore::forgetChecksNotIn(const CheckTable& table) {
  const std::size_t acks = acks_.size();
  std::erase_if(acks_, [&](const auto& e) { return !table.indexOf(e.first); });
  std::erase_if(heldBack_, [&](const auto& e) { return !table.indexOf(e.first); });
  std::erase_if(counts_, [&](const auto& e) { return !table.indexOf(e.first); });
  // Only a lost acknowledgement can move nextEnd_, so dropped counts and held entries alone do not
  // lead to a recount.
  if (acks_.size() != acks) {
    refreshNextEnd();
    changed();
  }
}

void QuietStore::restore(std::vector<Silence> silences, std::vector<std::pair<Id, Acknowledgement>> acks,
                         std::uint64_t nextId) {
  // The input may come in any order, but removeSilence searches by id and the line for nextId_
  // below takes the last element as the highest.
  std::sort(silences.begin(), silences.end(), [](const Silence& a, const Silence& b) { return a.id < b.id; });
  silences_ = std::move(silences);
  acks_.clear();
  for (auto& [id, a] : acks) acks_[id] = std::move(a);
  nextId_ = std::max<std::uint64_t>(nextId, 1);
  // Keeps new ids clear of restored ones: a nextId of 3 with a highest silence of 7 gives 8.
  if (!silences_.empty()) nextId_ = std::max(nextId_, silences_.back().id + 1);
  refreshNextEnd();
  changed();
}

}  // namespace korvo
