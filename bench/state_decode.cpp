// Time to decode and to save a state file of N checks (default 10,000), as at start-up and on
// every status change.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "state/state_decoder.hpp"

namespace {
double millisSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}
}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
  std::vector<korvo::config> table(n);
  for (std::size_t i = 0; i < n; ++i) {
    korvo::config& c = table[i];
    c.Name = "check-" + std::to_string(i);
    c.Plugin = "check_disk";
    c.Argument = "-w 80 -c 90 /var";
    c.Interval = 30;
    c.Description = "Disk usage of /var";
    c.Notify = {"mail ops@example.org", "sms"};
    c.Output = "DISK OK - free space: /var 3326 MB (56% inode=99%);| /var=2643MB;5948;5958;0;5968\n";
    // Counters cycle through 0 to 29 and so stay below the Interval of 30; check 31 gets 1.
    c.Counter = static_cast<int>(i % 30);
    c.Hostname = "host-1";
  }
  // The best times start far above any real round, so the first std::min replaces them.
  double encodeBest = 1e9, decodeBest = 1e9, decodeFirst = 0;
  std::string text;
  std::vector<korvo::config> out;
  for (int round = 0; round < 20; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    text = korvo::encodeTable(table);
    encodeBest = std::min(encodeBest, millisSince(t0));
    t0 = std::chrono::steady_clock::now();
    korvo::Result<std::vector<korvo::config>> decoded = korvo::decodeState(text);
    if (!decoded) return 1;
    // Round 0 finds `out` empty and has nothing to free, unlike the later rounds, which is one
    // reason its time is also kept apart as decodeFirst.
    out = std::move(*decoded);  // frees the previous round's records within the timing
    // A decode that loses or adds records ends the run with status 1, so no timing is printed for
    // it.
    if (out.size() != n) return 1;
    const double ms = millisSince(t0);
    if (round == 0) decodeFirst = ms;
    decodeBest = std::min(decodeBest, ms);
  }
  // Bytes per millisecond divided by 1e3 are megabytes per second: 5,000,000 bytes in 10 ms give
  // 500,000, printed as 500 MB/s.
  std::printf("%zu checks, %zu bytes: encode best %.2f ms; decode first %.2f ms, best %.2f ms (%.0f MB/s)\n",
              n, text.size(), encodeBest, decodeFirst, decodeBest, text.size() / decodeBest / 1e3);
  return 0;
}
