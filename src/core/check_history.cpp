// The per-check history: events in the order they happened, the oldest dropped first.
#include "core/check_history.hpp"

#include <cstring>

#include "core/json.hpp"
#include "util/loop_thread.hpp"
#include "util/utf8.hpp"

namespace korvo {

// The fields are JSON members without enclosing braces, beginning with the kind. text() and
// number() append to the same string, so the order of the calls is the order of the members.
HistoryEvent::HistoryEvent(std::int64_t at, std::string_view kind) : at(at) {
  fields = "\"kind\":";
  appendJsonString(fields, kind);
}

// The value passes through eventText first, so an event keeps only its first line, limited to
// kMaxEventText bytes before JSON escaping.
HistoryEvent& HistoryEvent::text(std::string_view name, std::string_view value) {
  appendJsonText(fields, name, eventText(value));
  return *this;
}

HistoryEvent& HistoryEvent::number(std::string_view name, std::int64_t value) {
  appendJsonNumber(fields, name, value);
  return *this;
}

std::string eventText(std::string_view text) {
  // Without a line break the search gives npos and substr keeps the whole text; a text that starts
  // with one becomes empty.
  text = text.substr(0, text.find_first_of("\r\n"));
  // Cut between characters, and only well-formed ones kept, so that the file's reader (which
  // refuses broken UTF-8) always takes back what was written.
  std::string out;
  while (!text.empty()) {
    const std::size_t n = utf8::sequenceLength(text);
    // A length of 0 marks a byte that starts no well-formed character. Only that byte is dropped
    // and decoding resumes at the next, so a stray 0xFF between "a" and "b" leaves "ab".
    if (n == 0) {
      text.remove_prefix(1);
      continue;
    }
    // The first character that does not fit ends the text, even if a shorter one after it would,
    // so the result has no gap there.
    if (out.size() + n > kMaxEventText) break;
    out.append(text.substr(0, n));
    text.remove_prefix(n);
  }
  return out;
}

HistoryEvent statusEvent(std::int64_t at, std::int32_t from, std::int32_t to, std::string_view output) {
  HistoryEvent e(at, "status");
  e.number("from", from).number("status", to).text("output", output);
  return e;
}

HistoryEvent notifiedEvent(std::int64_t at, std::string_view notifier, std::int32_t status) {
  HistoryEvent e(at, "notified");
  e.text("notifier", notifier).number("status", status);
  return e;
}

HistoryEvent failedEvent(std::int64_t at, std::string_view notifier, std::int32_t status, std::string_view error) {
  HistoryEvent e(at, "failed");
  e.text("notifier", notifier).number("status", status).text("error", error);
  return e;
}

HistoryEvent suppressedEvent(std::int64_t at, std::string_view reason, std::int32_t status) {
  HistoryEvent e(at, "suppressed");
  e.text("reason", reason).number("status", status);
  return e;
}

HistoryEvent silenceEvent(std::int64_t at, std::string_view what, const Silence& s) {
  HistoryEvent e(at, "silence");
  e.text("event", what).number("id", static_cast<std::int64_t>(s.id)).text("by", s.by).text("reason", s.reason);
  return e;
}

HistoryEvent ackEvent(std::int64_t at, std::string_view what, const Acknowledgement& a) {
  HistoryEvent e(at, "ack");
  e.text("event", what).number("status", a.status).text("by", a.by).text("reason", a.reason);
  return e;
}

HistoryEvent actionEvent(std::int64_t at, std::string_view outcome, std::optional<std::int32_t> exitCode) {
  HistoryEvent e(at, "action");
  e.text("outcome", outcome);
  // Without an exit code the member is left out altogether, so no number has to stand for "none".
  if (exitCode) e.number("exit", *exitCode);
  return e;
}

namespace {

// Each event in the buffer: its time, the length of its fields, then the fields.
constexpr std::size_t kHeader = sizeof(std::int64_t) + sizeof(std::uint32_t);

// Records are packed without padding, so the length may lie at an unaligned address and is copied
// out, not read through a cast pointer. Fields of 20 bytes make a record of 8 + 4 + 20 = 32 bytes.
std::uint32_t lengthAt(const std::vector<char>& bytes, std::size_t offset) {
  std::uint32_t n = 0;
  std::memcpy(&n, bytes.data() + offset + sizeof(std::int64_t), sizeof n);
  return n;
}

}  // namespace

// The time is copied, but the fields are a view into the buffer: a later push or dropFront may
// move or overwrite those bytes, so the view must not be kept across one.
EventLog::View EventLog::const_iterator::operator*() const {
  View v;
  std::memcpy(&v.at, bytes_->data() + offset_, sizeof v.at);
  v.fields = std::string_view(bytes_->data() + offset_ + kHeader, lengthAt(*bytes_, offset_));
  return v;
}

// The step is the record's own length, read from its header, so the iterator must stand on a
// record and not at the end.
EventLog::const_iterator& EventLog::const_iterator::operator++() {
  offset_ += kHeader + lengthAt(*bytes_, offset_);
  return *this;
}

// Needs at least one record, since it reads the header at offset 0. The remaining bytes move to
// the front, so lastOffset_ falls by the same amount to stay on the newest record.
void EventLog::dropFront() {
  const std::size_t n = kHeader + lengthAt(bytes_, 0);
  bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(n));
  lastOffset_ -= n;
  --count_;
}

void EventLog::push(const HistoryEvent& e, std::size_t keep) {
  // Returning here also protects the loop below: with keep at 0, count_ >= keep would hold even
  // for an empty buffer.
  if (keep == 0) return;
  while (count_ >= keep) dropFront();
  const std::size_t need = kHeader + e.fields.size();
  // Grown by an eighth rather than doubled: a full history keeps its size, so the room it settles
  // at is what it holds, not up to twice that.
  if (bytes_.capacity() < bytes_.size() + need) bytes_.reserve(bytes_.size() + need + bytes_.size() / 8);
  const auto length = static_cast<std::uint32_t>(e.fields.size());
  // Taken before the inserts, while the buffer's end is still where the new record will start.
  lastOffset_ = bytes_.size();
  const auto* at = reinterpret_cast<const char*>(&e.at);
  const auto* len = reinterpret_cast<const char*>(&length);
  // Time, length and fields must go in this order and with these widths, because lengthAt and the
  // iterator find them by fixed offsets.
  bytes_.insert(bytes_.end(), at, at + sizeof e.at);
  bytes_.insert(bytes_.end(), len, len + sizeof length);
  bytes_.insert(bytes_.end(), e.fields.begin(), e.fields.end());
  ++count_;
}

// A disabled history returns before the thread check and leaves version_ unchanged. The first
// event of a check creates its log.
void CheckHistory::add(Id check, const HistoryEvent& e) {
  if (!enabled_) return;
  assertOnLoopThread();
  events_[check].push(e, kPerCheck);
  ++version_;
}

// A null result means that no log exists for the check. The pointer refers to the stored log, so
// it must not outlive a forgetChecksNotIn that removes the check.
const EventLog* CheckHistory::eventsFor(Id check) const {
  const auto it = events_.find(check);
  return it == events_.end() ? nullptr : &it->second;
}

void CheckHistory::changedTo(Id check, std::int32_t status, std::int64_t at) {
  if (!enabled_) return;
  assertOnLoopThread();
  since_[check] = {status, at};
  ++version_;
}

// Repeated sightings of one status keep the earliest time: 0 at 100 and again at 200 stays at 100,
// while 2 at 300 replaces it. changedTo, in contrast, overwrites the time even for an equal
// status.
void CheckHistory::seen(Id check, std::int32_t status, std::int64_t at) {
  if (!enabled_) return;
  const auto it = since_.find(check);
  if (it != since_.end() && it->second.status == status) return;
  changedTo(check, status, at);
}

const StatusSince* CheckHistory::sinceFor(Id check) const {
  const auto it = since_.find(check);
  return it == since_.end() ? nullptr : &it->second;
}

// Both removals can only shrink the maps, so comparing the summed sizes is enough to tell whether
// anything went; version_ stays put otherwise.
void CheckHistory::forgetChecksNotIn(const CheckTable& table) {
  assertOnLoopThread();
  const std::size_t before = events_.size() + since_.size();
  std::erase_if(events_, [&](const auto& entry) { return !table.indexOf(entry.first); });
  std::erase_if(since_, [&](const auto& entry) { return !table.indexOf(entry.first); });
  if (events_.size() + since_.size() != before) ++version_;
}

// Events are expected oldest first, since push drops from the front once kPerCheck is reached.
// Unlike add, this neither tests enabled_ nor moves version_, and an empty list creates no log.
void CheckHistory::restore(Id check, std::deque<HistoryEvent> events, std::optional<StatusSince> since) {
  if (!events.empty()) {
    EventLog& log = events_[check];
    for (const HistoryEvent& e : events) log.push(e, kPerCheck);
  }
  if (since) since_[check] = *since;
}

}  // namespace korvo
