// Flapping, a rule a person can predict: a check whose status changed `changes` times within
// `window` is flapping; its notifiers are told once, then stay quiet until no change has
// happened for a whole window, and are told once more. Pure: the time comes in as an argument
// (nanoseconds on a monotonic clock); nothing here logs or runs a command.
#pragma once

#include <cstdint>
#include <vector>

namespace korvo {

struct FlapRule {
  std::int32_t changes = 0;  // 0: the check never flaps
  std::int64_t windowNs = 0;
  bool on() const { return changes > 0 && windowNs > 0; }
};

// What the changes of one check have left behind.
struct FlapState {
  std::vector<std::int64_t> recent;  // the times of the changes within the window, oldest first
  bool flapping = false;
  std::int64_t lastChangeNs = 0;
  std::int32_t toldStatus = 0;  // the status the notifiers were told of when flapping started
};

// What a change leads to.
enum class FlapStep {
  Notify,  // an ordinary notification
  Start,   // the check starts flapping: the notifiers run once, with FLAPPING=1
  Hold,    // the check is flapping: the notification is not sent
};

// A change of status at `nowNs`.
FlapStep noteChange(FlapState& s, const FlapRule& rule, std::int64_t nowNs);

// True once, at the first look at or after a whole window without a change since the check
// started flapping: the notifiers then run once with the current status and FLAPPING=0.
bool quietEnded(FlapState& s, const FlapRule& rule, std::int64_t nowNs);

}  // namespace korvo
