// The check table and the scheduler's counting pass.
#include "core/check_table.hpp"

#include "core/check_policy.hpp"

namespace korvo {

std::vector<config> configArray;

std::vector<std::size_t> schedulerPass(std::vector<config>& table) { return schedulerPass(table, {}); }

std::vector<std::size_t> schedulerPass(std::vector<config>& table, const std::vector<CheckPolicy>& policies) {
  std::vector<std::size_t> due;
  noteTableChanged();
  for (std::size_t i = 0; i < table.size(); ++i) {
    config& c = table[i];
    std::int32_t interval = c.Interval;
    if (i < policies.size() && policies[i].retryInterval > 0 && policies[i].waiting()) {
      interval = policies[i].retryInterval;
    }
    // Counter + 1 >= interval, written so that it cannot overflow: an interval
    // is at least 5, so interval - 1 is always representable.
    if (c.Counter >= interval - 1) {
      due.push_back(i);
      c.Counter = 0;
    } else {
      ++c.Counter;
    }
  }
  return due;
}

}  // namespace korvo
