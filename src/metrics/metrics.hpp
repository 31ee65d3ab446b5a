// The Prometheus text exposition (format 0.0.4) of the check table, the
// checks' run statistics and the daemon's own counters. Reads the table and
// the process's /proc entries; never logs, never writes anything.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/check_stats.hpp"
#include "core/check_table.hpp"
#include "core/outbox.hpp"
#include "core/passive.hpp"
#include "core/silences.hpp"

namespace korvo {

inline constexpr std::string_view kExpositionType = "text/plain; version=0.0.4; charset=utf-8";

// A label value as the format wants it, between its quotes: backslash,
// double quote and line feed escaped, and every byte that is not part of
// valid UTF-8 written as U+FFFD (Prometheus refuses such a value).
void appendLabelValue(std::string& out, std::string_view value);

// The `file` label's text: "%" and every byte that is not part of valid
// UTF-8 as %XX, so that two file names never give one label.
std::string fileLabelText(std::string_view fileName);

// The labels every per-check series begins with, without the braces:
// `check` (the name), `file` (the check file) and the check file's own
// `labels`, escaped. Every per-check family takes its labels from here, so
// that a check's labels reach all of them.
void appendCheckLabels(std::string& out, const config& record, const CheckPolicy& policy);

// The per-check families, every check in table order in each: status,
// interval, runs, time-outs, failed starts, status changes, duration
// (summary without quantiles) and the end of the latest run (only for checks
// that have run). Then, once some check's plugin printed performance data,
// the performance data families: the latest run's items with their
// thresholds, min and max (labels `label` and `unit`, a threshold's end
// under `bound`), and the items skipped and dropped of the checks that print
// any.
void appendCheckSeries(std::string& out, const CheckTable& table);

// The quiet families, shown only where the control API is served: per check,
// korvo_check_silenced and korvo_check_acknowledged (0 or 1 at `now`), and
// korvo_notifications_suppressed_total{check,file,reason} for the checks that
// had one held back.
// With the outbox on (`outbox` not null), its reasons `retrying` and `given_up` join the
// suppressed family.
void appendQuietSeries(std::string& out, const CheckTable& table, const QuietStore& quiet, std::int64_t now,
                       const Outbox* outbox = nullptr);

// The outbox's families, shown while it is on: the suppressed family with `retrying` and
// `given_up` when the quiet families do not already hold it (`withSuppressed`), the entries
// waiting, and the notifications delivered late, given up and dropped.
void appendOutboxSeries(std::string& out, const CheckTable& table, const Outbox& outbox, bool withSuppressed);

// korvo_check_result_age_seconds of each passive check at `nowMs` (wall clock); nothing, not
// even the family's head, when the table has none.
void appendResultAgeSeries(std::string& out, const CheckTable& table, const PassiveStore& passive,
                           std::int64_t nowMs);

// What the process series read from /proc; each is absent when it cannot be read.
struct ProcessStats {
  std::optional<double> cpuSeconds;
  std::optional<std::uint64_t> residentBytes;
  std::optional<std::uint64_t> virtualBytes;
  std::optional<std::uint64_t> openFds;
  std::optional<std::uint64_t> maxFds;
  std::optional<double> startTimeSeconds;
};
ProcessStats readProcessStats();

// The process readings for a scrape: read afresh when the last reading is a
// second old or more. Reading /proc costs about as much as the rest of a
// cached scrape together; a scraper asks every few seconds at most, and
// always gets readings of that scrape's second.
class ProcessReadings {
 public:
  const ProcessStats& at(std::chrono::steady_clock::time_point now);

 private:
  std::optional<std::chrono::steady_clock::time_point> readAt_;
  ProcessStats stats_;
};

// The daemon's families: notifiers, state writes, commands, build info, and
// the standard process series.
void appendDaemonSeries(std::string& out, const DaemonStats& daemon, const ProcessStats& process,
                        std::string_view version, std::string_view commit);

// `text` as one gzip member (RFC 1952): deflated when `compress`, otherwise
// in stored blocks, which cost only a CRC. Members may follow each other in
// one body: a gzip reader reads them as one text.
std::string gzipMember(std::string_view text, bool compress);

// The encoded per-check families, kept until the table's records or their
// statistics change: as text, and gzipped for the scrapers that ask for it
// (Prometheus always does). What is handed out is shared: replies being sent
// keep it alive while a new one is made.
//
// A run's status and its statistics change together (check_run), and the
// other fields shown (name, interval) only with the records, so
// statsVersion() alone tells when the text is stale; a counter's tick, which
// changes the table every second, leaves it valid.
class MetricsCache {
 public:
  std::shared_ptr<const std::string> checkSeries(const CheckTable& table);
  std::shared_ptr<const std::string> checkSeriesGzip(const CheckTable& table);

 private:
  std::uint64_t encodedVersion_ = 0;
  std::shared_ptr<std::string> text_;
  std::uint64_t gzipVersion_ = 0;
  std::shared_ptr<std::string> gzip_;
};

}  // namespace korvo
