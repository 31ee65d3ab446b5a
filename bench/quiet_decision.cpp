// CPU time of the decision whether a check's notification is held back, with S silences in
// place (default 1,000), and of the quiet's look at each scheduler pass when nothing ends.
// Usage: bench_quiet_decision [SILENCES] [CHECKS]
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "core/silences.hpp"

namespace {
double cpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}
}  // namespace

int main(int argc, char** argv) {
  const std::size_t silences = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
  const std::size_t checks = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1000;
  korvo::CheckTable table;
  for (std::size_t i = 0; i < checks; ++i) {
    korvo::config c;
    c.Name = "check-" + std::to_string(i);
    korvo::CheckPolicy p;
    p.file = c.Name + ".ini";
    table.append(std::move(c), std::move(p));
  }
  const std::int64_t now = korvo::wallSeconds();
  korvo::QuietStore quiet;
  // Every silence names a check of its own (by name or by file), none far from the end.
  for (std::size_t i = 0; i < silences; ++i) {
    const std::string name = "check-" + std::to_string(i % checks);
    quiet.addSilence(i % 2 ? name : name + ".ini", now + 3600 + static_cast<std::int64_t>(i), "bench", "bench", now);
  }

  const int rounds = 200;
  std::size_t held = 0;
  const double t0 = cpuSeconds();
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t i = 0; i < checks; ++i) {
      const auto s = quiet.suppression(table.idAt(i), table.read(i).Name, table.policies()[i].file, now);
      held += s.has_value();
    }
  }
  const double t1 = cpuSeconds();
  const int passes = 1000000;
  std::size_t released = 0;
  for (int p = 0; p < passes; ++p) {
    quiet.expire(now + 1);
    released += quiet.takeReleased(table, now + 1).size();
  }
  const double t2 = cpuSeconds();
  std::printf("suppression decision with %zu silences: %.2f us CPU per notification (%zu decisions, %zu held back)\n",
              silences, (t1 - t0) / (rounds * static_cast<double>(checks)) * 1e6, rounds * checks, held);
  std::printf("the quiet's look per scheduler pass when nothing ends: %.1f ns CPU (%d passes, %zu released)\n",
              (t2 - t1) / passes * 1e9, passes, released);
  return 0;
}
