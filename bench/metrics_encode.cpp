// The per-check part of a scrape, encoded afresh as after a run: 1,000
// checks whose latest output held no performance data, against the same
// checks with five items each; text alone and gzipped as Prometheus asks.
// Prints the median of a few rounds; asserts nothing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "metrics/metrics.hpp"
#include "perfdata/perfdata.hpp"

namespace {

using Clock = std::chrono::steady_clock;

korvo::CheckTable table(const char* output) {
  std::vector<korvo::config> records(1000);
  for (std::size_t i = 0; i < records.size(); ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "check%03zu", i);
    records[i].Name = name;
    records[i].Output = output;
  }
  korvo::CheckTable t(std::move(records));
  for (std::size_t i = 0; i < t.size(); ++i) {
    t.editPolicy(i).file = t.read(i).Name + ".ini";
    korvo::CheckStats& s = t.editStats(i);
    s.runs = 1;
    s.durationNs = 2'345'678;
    s.lastRunEndMs = 1700000000123;
    korvo::CheckPerfdata& p = s.perfdata.edit();
    p.latest = korvo::parsePerfdata(output, 64);
    p.seen = !p.latest.items.empty();
  }
  return t;
}

// Microseconds per encoding, the median of rounds of `n`.
double timed(const korvo::CheckTable& t, bool gzip, std::size_t& bytes) {
  std::vector<double> rounds;
  for (int r = 0; r < 7; ++r) {
    const int n = 20;
    const auto start = Clock::now();
    for (int k = 0; k < n; ++k) {
      std::string text;
      korvo::appendCheckSeries(text, t);
      bytes = gzip ? korvo::gzipMember(text, true).size() : text.size();
    }
    rounds.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() / n);
  }
  std::sort(rounds.begin(), rounds.end());
  return rounds[rounds.size() / 2];
}

}  // namespace

int main() {
  const char* text = "OK - load average 0.42, 0.37, 0.30";
  const char* five =
      "OK - load average 0.42, 0.37, 0.30 | load1=0.420;5.000;10.000;0; load5=0.370;5.000;10.000;0; "
      "load15=0.300;5.000;10.000;0; /=2643MB;5182;5782;0;6090 time=0.002471s;1;2;0;10";
  // The parse a run pays once, for scale.
  const auto p0 = Clock::now();
  std::size_t items = 0;
  for (int k = 0; k < 100000; ++k) items += korvo::parsePerfdata(five, 64).items.size();
  const double parseUs = std::chrono::duration<double, std::micro>(Clock::now() - p0).count() / 100000;
  const korvo::CheckTable none = table(text), withFive = table(five);
  std::size_t b0 = 0, b1 = 0, g0 = 0, g1 = 0;
  const double t0 = timed(none, false, b0), t1 = timed(withFive, false, b1);
  const double z0 = timed(none, true, g0), z1 = timed(withFive, true, g1);
  std::printf("parse of five items: %.2f us a run (%zu items)\n", parseUs, items / 100000);
  std::printf("encoding 1,000 checks: %7.0f us (%zu bytes); with five items each %7.0f us (%zu bytes): %.2fx\n", t0,
              b0, t1, b1, t1 / t0);
  std::printf("encoded and gzipped:   %7.0f us (%zu bytes); with five items each %7.0f us (%zu bytes): %.2fx\n", z0,
              g0, z1, g1, z1 / z0);
  return 0;
}
