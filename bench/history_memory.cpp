// Heap the checks' histories hold when full: CHECKS checks (default 1,000), each with its latest
// hundred events in the mix a failing service makes (changes with their plugin's first line,
// notifications sent and failed, held back). Prints the bytes in use per check, as malloc counts
// them, and per event.
// Usage: bench_history_memory [CHECKS]
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/check_history.hpp"

int main(int argc, char** argv) {
  const std::size_t checks = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
  const std::size_t before = mallinfo2().uordblks;
  korvo::CheckHistory history;
  history.enable();
  const std::int64_t t = 1'800'000'000;
  for (std::size_t c = 0; c < checks; ++c) {
    for (std::size_t k = 0; k < korvo::CheckHistory::kPerCheck * 2; k += 4) {
      const std::int64_t at = t + static_cast<std::int64_t>(k) * 60;
      history.add(c, korvo::statusEvent(at, 0, 2, "HTTP CRITICAL: HTTP/1.1 503 Service Unavailable - 312 bytes in 0.004 second"));
      history.add(c, korvo::notifiedEvent(at, "mail-admins", 2));
      history.add(c, korvo::failedEvent(at, "pager", 2, "exited with 1"));
      history.add(c, korvo::suppressedEvent(at, "parent", 0));
    }
  }
  const std::size_t used = mallinfo2().uordblks - before;
  std::printf("%zu checks, %zu events each: %zu bytes in use, %.1f KB per check, %.0f bytes per event\n", checks,
              korvo::CheckHistory::kPerCheck, used, used / 1024.0 / checks,
              static_cast<double>(used) / checks / korvo::CheckHistory::kPerCheck);
  return 0;
}
