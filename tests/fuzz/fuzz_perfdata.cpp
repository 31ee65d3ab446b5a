// Fuzzes the performance data parser: any bytes as a plugin's output, under a
// small and a large limit; checks what every kept item must satisfy, and
// encodes the result as the exposition does.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "metrics/metrics.hpp"
#include "perfdata/perfdata.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void checkRange(const std::optional<korvo::PerfRange>& r) {
  if (!r) return;
  if (r->low) check(std::isfinite(*r->low));
  if (r->high) check(std::isfinite(*r->high));
  if (r->low && r->high) check(*r->low <= *r->high);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view output(reinterpret_cast<const char*>(data), size);
  const korvo::PerfData all = korvo::parsePerfdata(output, 1 << 20);
  const korvo::PerfData few = korvo::parsePerfdata(output, 2);
  check(few.items.size() <= 2);
  // The limit only moves items from kept to dropped (a label repeated beyond
  // it counts as dropped, not as repeated); malformed items stay skipped.
  check(few.items.size() + few.dropped + few.skipped == all.items.size() + all.dropped + all.skipped);
  check(few.skipped <= all.skipped);
  for (std::size_t i = 0; i < few.items.size(); ++i) check(few.items[i] == all.items[i]);
  std::string text;
  for (std::size_t i = 0; i < all.items.size(); ++i) {
    const korvo::PerfItem& item = all.items[i];
    check(!item.label.empty() && item.label.size() <= korvo::kMaxPerfLabelBytes);
    if (item.value) check(std::isfinite(*item.value));
    checkRange(item.warn);
    checkRange(item.crit);
    for (std::size_t j = 0; j < i; ++j) check(all.items[j].label != item.label);
    korvo::appendLabelValue(text, item.label);
    korvo::appendLabelValue(text, korvo::perfUnitName(item));
  }
  return 0;
}
