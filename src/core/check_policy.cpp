// The change decision of a check run and the per-check policies.
#include "core/check_policy.hpp"

namespace korvo {

CheckPolicy& policyAt(std::vector<CheckPolicy>& policies, std::size_t i) {
  if (i >= policies.size()) policies.resize(i + 1);
  return policies[i];
}

RunVerdict judgeRun(CheckPolicy& p, std::int32_t confirmed, std::int32_t latest, std::int64_t nowNs) {
  RunVerdict v;
  if (latest == confirmed) {
    p.streak = 0;
  } else {
    // A different new status starts its own count: each status must earn its change.
    if (p.waiting() && p.pending == latest) {
      ++p.streak;
    } else {
      p.pending = latest;
      p.streak = 1;
    }
    if (p.streak >= p.confirm) {
      v.change = true;
      p.streak = 0;
    }
  }
  if (p.renotifyNs <= 0) return v;
  if (v.change) {
    p.notifiedAtNs = nowNs;
  } else if (confirmed == 0) {
    p.notifiedAtNs.reset();
  } else if (!p.notifiedAtNs) {
    p.notifiedAtNs = nowNs;
  } else if (nowNs - *p.notifiedAtNs >= p.renotifyNs) {
    v.reminder = true;
    p.notifiedAtNs = nowNs;
  }
  return v;
}

}  // namespace korvo
