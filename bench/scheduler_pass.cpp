// CPU time of one scheduler pass over N checks (default 10,000).
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "core/check_table.hpp"

namespace {
double cpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}
}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
  std::vector<korvo::config> table(n);
  // Intervals cycle through 3600 to 3606; check 8, for instance, gets 3601 because 8 % 7 is 1.
  for (std::size_t i = 0; i < n; ++i) table[i].Interval = 3600 + static_cast<int>(i % 7);
  const int passes = 2000;
  std::size_t due = 0;
  const double t0 = cpuSeconds();
  // Adding up the sizes keeps each pass's result in use; the total printed covers all passes,
  // while the time is divided down to one.
  for (int p = 0; p < passes; ++p) due += korvo::schedulerPass(table).size();
  const double t1 = cpuSeconds();
  std::printf("scheduler pass over %zu checks: %.1f us CPU per pass (%d passes, %zu runs due)\n", n,
              (t1 - t0) / passes * 1e6, passes, due);
  return 0;
}
