// Time of the scheduler pass's look at a full outbox: ENTRIES notifications (default 10,000)
// waiting over CHECKS checks (default 200) behind a notifier that is down, none due yet.
// Usage: bench_outbox_pass [ENTRIES] [CHECKS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/outbox.hpp"

using namespace korvo;

int main(int argc, char** argv) {
  const int entries = argc > 1 ? std::atoi(argv[1]) : 10'000;
  const int checks = argc > 2 ? std::atoi(argv[2]) : 200;
  Outbox o;
  OutboxLimits l;
  l.retryForMs = 86'400'000;
  l.maxEntries = static_cast<std::size_t>(entries);
  o.configure(l);
  const std::int64_t now = 1'800'000'000'000;
  for (int i = 0; i < entries; ++i) {
    OutboxEntry e;
    e.check = "check-" + std::to_string(i % checks);
    e.file = e.check + ".ini";
    e.item = "webhook";
    e.env = {"NAME=" + e.check, "STATUS=2", "MESSAGE=HTTP CRITICAL: 503 Service Unavailable"};
    e.changedAtMs = now;
    o.keep(std::move(e), now, i < checks);  // the first of each was tried and waits; the rest queue
  }
  const int rounds = 500;
  std::size_t n = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (int r = 0; r < rounds; ++r) {
    n += o.takeExpired(now + 1000).size();
    n += o.due(now + 1000).size();
  }
  const auto t1 = std::chrono::steady_clock::now();
  std::printf("%d entries over %d checks: %.1f us a pass's look at the outbox (%zu due)\n", entries, checks,
              std::chrono::duration<double, std::micro>(t1 - t0).count() / rounds, n);
  return 0;
}
