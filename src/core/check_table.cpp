// The check table and the scheduler's counting pass.
#include "core/check_table.hpp"

namespace korvo {

std::vector<config> configArray;

std::vector<std::size_t> schedulerPass(std::vector<config>& table) {
  std::vector<std::size_t> due;
  noteTableChanged();
  for (std::size_t i = 0; i < table.size(); ++i) {
    config& c = table[i];
    // Counter + 1 >= Interval, written so that it cannot overflow: Interval is
    // at least 5, so Interval - 1 is always representable.
    if (c.Counter >= c.Interval - 1) {
      due.push_back(i);
      c.Counter = 0;
    } else {
      ++c.Counter;
    }
  }
  return due;
}

}  // namespace korvo
