// The flapping rule.
#include "core/flapping.hpp"

#include <algorithm>

namespace korvo {

FlapStep noteChange(FlapState& s, const FlapRule& rule, std::int64_t nowNs) {
  if (!rule.on()) return FlapStep::Notify;
  // Recorded before the Hold return, so a change during flapping also restarts the quiet window
  // that `quietEnded` measures.
  s.lastChangeNs = nowNs;
  if (s.flapping) return FlapStep::Hold;
  // A change exactly one window old is outside it.
  std::erase_if(s.recent, [&](std::int64_t t) { return t <= nowNs - rule.windowNs; });
  s.recent.push_back(nowNs);
  // With 3 changes in a window of 60, changes at 0, 30 and 59 start flapping; at 0, 30 and 60 they
  // don't.
  if (s.recent.size() < static_cast<std::size_t>(rule.changes)) return FlapStep::Notify;
  s.flapping = true;
  s.recent.clear();
  return FlapStep::Start;
}

bool quietEnded(FlapState& s, const FlapRule& rule, std::int64_t nowNs) {
  if (!s.flapping || nowNs - s.lastChangeNs < rule.windowNs) return false;
  s.flapping = false;
  s.recent.clear();
  return true;
}

}  // namespace korvo
