// The action decision and the saved account of actions.
#include "core/check_action.hpp"

#include <algorithm>
#include <charconv>

#include "util/hex.hpp"

namespace korvo {

// The -1 needs its own test because it lies below an ordinary threshold such as 2.
bool failingStatus(const ActionPolicy& p, std::int32_t status) { return status >= p.actionOn || status == -1; }

void pruneWindow(ActionPolicy& p, std::int64_t nowMs) {
  // The clamp comes before the removal, so an age is never negative. With a window of 1000 at
  // 5000, a time of 4000 is dropped, 4001 stays, and 9000 becomes 5000 and stays for a full
  // window.
  for (std::int64_t& t : p.takenMs) t = std::min(t, nowMs);
  std::erase_if(p.takenMs, [&](std::int64_t t) { return nowMs - t >= p.windowMs; });
}

// The policy is taken by value, so pruning here leaves the caller's times alone. More recorded
// times than the limit give 0, not a negative count that could be read as "no limit".
std::int32_t actionsLeft(ActionPolicy p, std::int64_t nowMs) {
  if (p.limit <= 0) return -1;
  pruneWindow(p, nowMs);
  return std::max<std::int32_t>(0, p.limit - static_cast<std::int32_t>(p.takenMs.size()));
}

ActionStep decideAction(ActionPolicy& p, std::int32_t status, std::int64_t runStartNs, std::int64_t nowMs) {
  // An ignored run returns before anything is changed, pruning included. runStartNs is compared
  // only with settledNs, both monotonic, while nowMs serves the window.
  if (p.action.empty() || p.acting || runStartNs < p.settledNs) return ActionStep::none;
  pruneWindow(p, nowMs);
  // Recovery clears the streak and givenUp but not takenMs, so a flapping check gets no slots
  // back.
  if (!failingStatus(p, status)) {
    p.streak = 0;
    p.givenUp = false;
    return ActionStep::none;
  }
  // The streak stops at actionAfter, so it cannot grow without bound while the window is full.
  // With actionAfter 3, two failing runs return none and the third goes on to the window test.
  if (p.streak < p.actionAfter) ++p.streak;
  if (p.streak < p.actionAfter) return ActionStep::none;
  // The count of failing runs stays where it is while the window is full, so
  // the first run after a slot frees acts at once.
  if (p.limit > 0 && static_cast<std::int64_t>(p.takenMs.size()) >= p.limit) {
    if (p.givenUp) return ActionStep::none;
    p.givenUp = true;
    return ActionStep::giveUp;
  }
  // The slot is taken at the decision, whatever the action's outcome turns out to be.
  p.takenMs.push_back(nowMs);
  p.streak = 0;
  p.givenUp = false;
  return ActionStep::run;
}

namespace {

bool plainNameByte(unsigned char c) { return c > ' ' && c <= '~' && c != '%'; }

// Blanks, line breaks and '%' are escaped so that a name stays one word on one line: "disk /"
// becomes "disk%20/".
std::string escapeName(std::string_view name) {
  std::string out;
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (plainNameByte(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      hex::append(out, c, 2, hex::Case::Upper);
    }
  }
  return out;
}

std::optional<std::string> unescapeName(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // The '%' and both digits must be there before hex::parse reads two bytes; "%4" at the end is
    // refused.
    if (text.size() - i < 3) return std::nullopt;
    const long v = hex::parse(text.data() + i + 1, 2);
    if (v < 0) return std::nullopt;
    out.push_back(static_cast<char>(v));
    i += 2;
  }
  return out;
}

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  while (!line.empty()) {
    const std::size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    const std::size_t end = std::min(line.find(' '), line.size());
    out.push_back(line.substr(0, end));
    line.remove_prefix(end);
  }
  return out;
}

// The whole word must be consumed, so "12x" fails, as does a value outside 64 bits.
std::optional<std::int64_t> number(std::string_view s) {
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::string encodeActionAccounts(const std::vector<ActionAccount>& accounts) {
  std::string out;
  for (const ActionAccount& a : accounts) {
    out += escapeName(a.name);
    out += a.givenUp ? " 1" : " 0";
    for (const std::int64_t t : a.takenMs) out += " " + std::to_string(t);
    out += '\n';
  }
  return out;
}

std::vector<ActionAccount> decodeActionAccounts(std::string_view text) {
  std::vector<ActionAccount> out;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    const std::vector<std::string_view> w = words(text.substr(0, end));
    // A last line without a line break has end equal to the size; the min keeps the removal within
    // the text.
    text.remove_prefix(std::min(end + 1, text.size()));
    if (w.size() < 2 || (w[1] != "0" && w[1] != "1")) continue;
    std::optional<std::string> name = unescapeName(w[0]);
    if (!name) continue;
    ActionAccount a{std::move(*name), w[1] == "1", {}};
    // One unreadable time discards the whole line, so no account comes back with part of its
    // times.
    bool whole = true;
    for (std::size_t i = 2; i < w.size() && whole; ++i) {
      const std::optional<std::int64_t> t = number(w[i]);
      whole = t.has_value();
      if (t) a.takenMs.push_back(*t);
    }
    if (whole) out.push_back(std::move(a));
  }
  return out;
}

}  // namespace korvo
