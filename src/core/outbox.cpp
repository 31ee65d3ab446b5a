// The outbox's bookkeeping and its saved form.
#include "core/outbox.hpp"

#include <algorithm>
#include <charconv>

#include "util/hex.hpp"
#include "util/loop_thread.hpp"

namespace korvo {

namespace {

// A text as "x" and its bytes in hex, so that any byte (a message's line ends, blanks) keeps
// to one field of one line, and an empty text is still a field.
void appendText(std::string& out, std::string_view s) {
  // The text "a b" becomes " x612062", with the blank in front separating it from the field
  // before.
  out += " x";
  for (const unsigned char c : s) hex::append(out, c, 2);
}

std::optional<std::string> readText(std::string_view field) {
  // A valid field is the x and pairs of digits, so its length is odd; "x" alone is the empty text.
  if (field.empty() || field[0] != 'x' || field.size() % 2 != 1) return std::nullopt;
  std::string s;
  s.reserve(field.size() / 2);
  for (std::size_t p = 1; p < field.size(); p += 2) {
    const long v = hex::parse(field.data() + p, 2);
    if (v < 0) return std::nullopt;
    s.push_back(static_cast<char>(v));
  }
  return s;
}

template <typename T>
std::optional<T> readNumber(std::string_view field) {
  T v{};
  const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
  // The number must fill the field: "12a" and an empty field are both refused.
  if (ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return v;
}

std::vector<std::string_view> fieldsOf(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  // The `<=` yields a last field even when the line ends in a blank. Two blanks in a row give an
  // empty field, which `readText` and `readNumber` refuse, so a damaged line is not read with its
  // fields shifted.
  while (start <= line.size()) {
    const std::size_t blank = line.find(' ', start);
    const std::size_t end = blank == std::string_view::npos ? line.size() : blank;
    fields.push_back(line.substr(start, end - start));
    start = end + 1;
  }
  return fields;
}

}  // namespace

// Doubles the wait with each failure, up to sixty times the first. With a first wait of 1000 ms,
// failures 1, 2 and 3 give 1000, 2000 and 4000, and the seventh gives 60000 instead of 64000. The
// loop stops at the limit, so a large failure count cannot keep doubling into overflow.
std::int64_t OutboxLimits::waitAfter(std::uint32_t failures) const {
  const std::int64_t most = firstWaitMs * 60;
  std::int64_t wait = firstWaitMs;
  for (std::uint32_t n = 1; n < failures && wait < most; ++n) wait *= 2;
  return std::min(wait, most);
}

bool Outbox::waiting(std::string_view check, std::string_view file, std::string_view item) const {
  return queues_.contains(Key{std::string(check), std::string(file), std::string(item)});
}

// Takes the entry in under a fresh number, whatever `seq` it came with, and returns the entries
// pushed out to make room. When `tried` is false, the caller's `failures` and `nextAtMs` stand as
// given.
std::vector<OutboxEntry> Outbox::keep(OutboxEntry entry, std::int64_t nowMs, bool tried) {
  assertOnLoopThread();
  entry.seq = nextSeq_++;
  if (tried) {
    entry.failures = std::max<std::uint32_t>(entry.failures, 1);
    entry.nextAtMs = nowMs + limits_.waitAfter(entry.failures);
  }
  ++countsOf(entry).retrying;
  // The counts and the queue read the entry's strings, so both come before the move into
  // `entries_`.
  queues_[Key{entry.check, entry.file, entry.item}].insert(entry.seq);
  entries_.emplace(entry.seq, std::move(entry));
  ++version_;
  std::vector<OutboxEntry> dropped;
  // The map is ordered by number, so the oldest entries go first. The floor of 1 keeps the new
  // entry even under a limit of 0.
  while (entries_.size() > std::max<std::size_t>(limits_.maxEntries, 1)) {
    dropped.push_back(entries_.begin()->second);
    take(entries_.begin());
    ++dropped_;
  }
  return dropped;
}

std::vector<OutboxEntry> Outbox::takeExpired(std::int64_t nowMs) {
  assertOnLoopThread();
  std::vector<OutboxEntry> expired;
  for (auto it = entries_.begin(); it != entries_.end();) {
    // `take` erases the element and with it the iterator, so the next one is fetched beforehand.
    const auto next = std::next(it);
    // Age runs from the change itself, not from the last attempt, so retries do not extend it.
    if (nowMs - it->second.changedAtMs >= limits_.retryForMs) {
      ++countsOf(it->second).givenUp;
      ++givenUp_;
      expired.push_back(it->second);
      take(it);
    }
    it = next;
  }
  return expired;
}

std::vector<std::uint64_t> Outbox::due(std::int64_t nowMs) const {
  std::vector<std::uint64_t> seqs;
  // Only the first of each check and notifier may go; the rest wait behind it.
  for (const auto& [key, queue] : queues_) {
    // A queue in the map is not empty, because `take` removes it with its last number. An entry
    // still waiting out a failure therefore holds back those behind it, even if their own time has
    // come.
    const std::uint64_t first = *queue.begin();
    if (entries_.at(first).nextAtMs <= nowMs) seqs.push_back(first);
  }
  // The queues are visited in key order; sorting puts the oldest entry first across all of them.
  std::sort(seqs.begin(), seqs.end());
  return seqs;
}

std::optional<std::uint64_t> Outbox::nextDue(const OutboxEntry& e, std::int64_t nowMs) const {
  const auto q = queues_.find(Key{e.check, e.file, e.item});
  if (q == queues_.end()) return std::nullopt;
  // The first behind it: entries of one check and notifier came in the order of their numbers.
  const auto next = q->second.upper_bound(e.seq);
  if (next == q->second.end()) return std::nullopt;
  const OutboxEntry& n = entries_.at(*next);
  // An entry past its retry time is not offered; `takeExpired` removes it by the same test.
  if (n.nextAtMs > nowMs || nowMs - n.changedAtMs >= limits_.retryForMs) return std::nullopt;
  return n.seq;
}

const OutboxEntry* Outbox::find(std::uint64_t seq) const {
  const auto it = entries_.find(seq);
  return it == entries_.end() ? nullptr : &it->second;
}

void Outbox::delivered(std::uint64_t seq) {
  assertOnLoopThread();
  const auto it = entries_.find(seq);
  // The entry may have been dropped or expired in the meantime; then nothing is counted.
  if (it == entries_.end()) return;
  ++deliveredLate_;
  take(it);
}

void Outbox::failedAgain(std::uint64_t seq, std::int64_t nowMs) {
  assertOnLoopThread();
  const auto it = entries_.find(seq);
  if (it == entries_.end()) return;
  ++it->second.failures;
  it->second.nextAtMs = nowMs + limits_.waitAfter(it->second.failures);
  // The failure count and next time are part of the saved form, so this counts as a change like
  // adding or removing an entry.
  ++version_;
}

const OutboxCounts* Outbox::countsFor(const std::string& check, const std::string& file) const {
  const auto it = counts_.find({check, file});
  return it == counts_.end() ? nullptr : &it->second;
}

// Creates zeroed counts on first use, whereas `countsFor` only looks and returns null for a pair
// without any.
OutboxCounts& Outbox::countsOf(const OutboxEntry& e) { return counts_[{e.check, e.file}]; }

// Removes an entry from both `entries_` and its queue, which must always agree because `due` looks
// up queued numbers with `at`. The key is copied first, as erasing destroys the strings it is made
// from.
void Outbox::take(std::map<std::uint64_t, OutboxEntry>::iterator it) {
  const Key key{it->second.check, it->second.file, it->second.item};
  const auto q = queues_.find(key);
  if (q != queues_.end() && q->second.erase(it->first) && q->second.empty()) queues_.erase(q);
  entries_.erase(it);
  ++version_;
}

std::string Outbox::encode() const {
  std::string out;
  for (const auto& [seq, e] : entries_) {
    out += std::to_string(seq) + ' ' + std::to_string(e.changedAtMs) + ' ' + std::to_string(e.failures) + ' ' +
           std::to_string(e.nextAtMs);
    appendText(out, e.check);
    appendText(out, e.file);
    appendText(out, e.item);
    // The environment comes last because its length varies; `decode` reads whatever follows the
    // seventh field as such.
    for (const std::string& v : e.env) appendText(out, v);
    out.push_back('\n');
  }
  return out;
}

// Adds the lines it can read to what is already held and skips the others one by one. The size
// limit is not applied here, but by the next `keep`.
void Outbox::decode(std::string_view text) {
  assertOnLoopThread();
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::vector<std::string_view> f = fieldsOf(text.substr(start, end - start));
    start = end + 1;
    if (f.size() < 7) continue;
    OutboxEntry e;
    const auto seq = readNumber<std::uint64_t>(f[0]);
    const auto changed = readNumber<std::int64_t>(f[1]);
    const auto failures = readNumber<std::uint32_t>(f[2]);
    const auto nextAt = readNumber<std::int64_t>(f[3]);
    auto check = readText(f[4]);
    auto file = readText(f[5]);
    auto item = readText(f[6]);
    // A number already held keeps its first entry.
    if (!seq || !changed || !failures || !nextAt || !check || !file || !item || entries_.contains(*seq)) continue;
    bool whole = true;
    for (std::size_t k = 7; k < f.size() && whole; ++k) {
      auto v = readText(f[k]);
      if (!v) whole = false; else e.env.push_back(std::move(*v));
    }
    // One unreadable value discards the line, so no entry is restored with part of its
    // environment.
    if (!whole) continue;
    e.seq = *seq;
    e.changedAtMs = *changed;
    e.failures = *failures;
    e.nextAtMs = *nextAt;
    e.check = std::move(*check);
    e.file = std::move(*file);
    e.item = std::move(*item);
    queues_[Key{e.check, e.file, e.item}].insert(e.seq);
    // New entries must be numbered above the restored ones, or they would collide with them or
    // jump ahead in their queue.
    nextSeq_ = std::max(nextSeq_, e.seq + 1);
    entries_.emplace(e.seq, std::move(e));
    ++version_;
  }
}

}  // namespace korvo
