// Encoding of the exposition, the /proc readings of the process series and
// the cache of the per-check part.
#include "metrics/metrics.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/beast/zlib/deflate_stream.hpp>
#include <boost/crc.hpp>

#include "util/hex.hpp"
#include "util/utf8.hpp"

namespace korvo {

namespace beast = boost::beast;

namespace {

// Writes one byte as '%' and two upper-case hex digits; fileLabelText uses it for bytes that
// cannot stand as they are, so 0xFF becomes "%FF".
void appendHexByte(std::string& out, unsigned char c) {
  out.push_back('%');
  hex::append(out, c, 2, hex::Case::Upper);
}

// An integer in decimal; a double as the shortest text that reads back as the same value.
template <class Number>
void appendNumber(std::string& out, Number v) {
  // The longest 64-bit integer takes 20 characters and the longest shortest-form double 24, so 32
  // bytes suffice and res.ec needs no look. to_chars writes no terminator, hence the append up to
  // res.ptr.
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// A count of nanoseconds as seconds, exactly: "12.000345678" ("0.5" style
// trailing zeros dropped).
void appendNsAsSeconds(std::string& out, std::uint64_t ns) {
  // Whole seconds and remainder are split in integers, as a double cannot hold every nanosecond
  // count above 2^53. 12000345678 gives 12 and a remainder of 345678.
  appendNumber(out, ns / 1000000000u);
  std::uint64_t frac = ns % 1000000000u;
  if (frac == 0) return;
  // Nine digits and the terminator. The zero padding keeps the place value: a remainder of 345678
  // must read "000345678", not "345678".
  char digits[10];
  std::snprintf(digits, sizeof digits, "%09u", static_cast<unsigned>(frac));
  // The loop below needs no lower bound: frac is not zero here, so some digit stops it.
  // "500000000" shrinks to "5".
  std::size_t len = 9;
  while (digits[len - 1] == '0') --len;
  out.push_back('.');
  out.append(digits, len);
}

// Milliseconds since the epoch as seconds: "1700000000.123".
void appendMsAsSeconds(std::string& out, std::int64_t ms) {
  // A negative time would turn into a huge number in the unsigned cast below, so it goes through a
  // double instead: -1500 gives "-1.5".
  if (ms < 0) {
    appendNumber(out, static_cast<double>(ms) / 1000.0);
    return;
  }
  // The product fits 64 bits for ms up to 18446744073709; 1700000000123 becomes
  // 1700000000123000000 ns and is written as "1700000000.123".
  appendNsAsSeconds(out, static_cast<std::uint64_t>(ms) * 1000000u);
}

// Writes the HELP and TYPE lines that precede a family's samples. The help text goes out
// unescaped, so it must hold no newline or backslash. A family's head may appear once in an
// exposition, with all its samples together after it.
void appendFamilyHead(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out += "# HELP ";
  out += name;
  out.push_back(' ');
  out += help;
  out += "\n# TYPE ";
  out += name;
  out.push_back(' ');
  out += type;
  out.push_back('\n');
}

// One family of a single unlabelled sample, when the value is there.
template <class T>
void appendSingle(std::string& out, std::string_view name, std::string_view type, std::string_view help,
                  const std::optional<T>& value) {
  // Without a value the head is left out too, so a reading that failed shows as an absent family
  // and not as 0.
  if (!value) return;
  appendFamilyHead(out, name, type, help);
  out += name;
  out.push_back(' ');
  appendNumber(out, *value);
  out.push_back('\n');
}

// The whole of a small /proc file; empty when it cannot be read.
std::string readProcFile(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buf[1024];
  // One read of at most 1023 bytes, with longer text cut off. The callers take only fields near
  // the start of short files. An error and an empty file both give an empty string.
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// Fields of /proc/self/stat and /proc/self/statm, blank-separated; in
// /proc/self/stat the text after the command name, whose parentheses may
// hold any byte, with the state as field 3.
std::vector<std::string_view> splitFields(std::string_view text) {
  // The views point into the caller's text, which must outlive the returned vector; a temporary
  // string must not be passed.
  std::vector<std::string_view> f;
  while (!text.empty()) {
    // Without a further blank find_first_of gives npos, which min turns into the rest of the text.
    // A leading or doubled blank gives end == 0 and adds no field, so " S 1\n" yields "S" and "1".
    const std::size_t end = std::min(text.find_first_of(" \n"), text.size());
    if (end > 0) f.push_back(text.substr(0, end));
    // Steps over the field and its separator; the clamp covers a last field with no separator
    // after it.
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return f;
}

// Accepts a text only if all of it is an unsigned decimal that fits 64 bits. "", "-1", "12a" and
// an overflowing number all give nullopt, so a half-read field never passes for a value.
std::optional<std::uint64_t> number(std::string_view s) {
  std::uint64_t v = 0;
  const auto res = std::from_chars(s.data(), s.data() + s.size(), v);
  if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// The boot time in seconds since the epoch (the "btime" line of /proc/stat).
std::optional<std::uint64_t> bootTime() {
  // Read line by line and not through readProcFile, because the per-CPU lines ahead of "btime" can
  // fill more than its buffer. The "e" in the mode sets close-on-exec.
  std::FILE* f = std::fopen("/proc/stat", "re");
  if (!f) return std::nullopt;
  std::optional<std::uint64_t> out;
  char line[512];
  // A line longer than the buffer arrives in pieces; a piece counts only if it begins with "btime"
  // and a number follows.
  while (std::fgets(line, sizeof line, f)) {
    unsigned long long v = 0;
    if (std::sscanf(line, "btime %llu", &v) == 1) {
      out = v;
      break;
    }
  }
  std::fclose(f);
  return out;
}

std::optional<std::uint64_t> countOpenFds() {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return std::nullopt;
  std::uint64_t n = 0;
  while (dirent* e = ::readdir(d)) {
    // Every entry but the two directory links is an open descriptor, including the one opendir
    // holds for this very listing.
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++n;
  }
  ::closedir(d);
  return n;
}

}  // namespace

// Escapes a value for the inside of a quoted label: backslash, quote and newline get a backslash,
// and other valid UTF-8 is copied unchanged. The caller writes the surrounding quotes.
void appendLabelValue(std::string& out, std::string_view value) {
  while (!value.empty()) {
    const std::size_t n = utf8::sequenceLength(value);
    // A length of 0 marks a byte that starts no valid sequence. Only that byte is dropped, so the
    // loop advances and resynchronises at the next one; two bad bytes in a row give two
    // replacement characters.
    if (n == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD
      value.remove_prefix(1);
      continue;
    }
    if (n == 1) {
      const char c = value.front();
      if (c == '\\') {
        out += "\\\\";
      } else if (c == '"') {
        out += "\\\"";
      } else if (c == '\n') {
        out += "\\n";
      } else {
        out.push_back(c);
      }
    } else {
      out.append(value.substr(0, n));
    }
    value.remove_prefix(n);
  }
}

// Turns a file name, which may hold any bytes, into valid UTF-8 without merging different names.
// appendLabelValue alone would make every bad byte the same U+FFFD, and two files could then share
// one label set.
std::string fileLabelText(std::string_view fileName) {
  std::string out;
  out.reserve(fileName.size());
  while (!fileName.empty()) {
    const std::size_t n = utf8::sequenceLength(fileName);
    // '%' is encoded as well, so an escape cannot be confused with a literal one: the byte 0xFF
    // gives "%FF", while a name that contains the text "%FF" gives "%25FF".
    if (n == 0 || fileName.front() == '%') {
      appendHexByte(out, static_cast<unsigned char>(fileName.front()));
      fileName.remove_prefix(1);
      continue;
    }
    out.append(fileName.substr(0, n));
    fileName.remove_prefix(n);
  }
  return out;
}

// Writes a check's label pairs without braces, so that callers can add more labels before closing
// the set. policy.extras must not be null.
void appendCheckLabels(std::string& out, const config& record, const CheckPolicy& policy) {
  out += "check=\"";
  appendLabelValue(out, record.Name);
  out += "\",file=\"";
  // The order matters: fileLabelText first makes the name valid UTF-8, then appendLabelValue
  // escapes the quotes, backslashes and newlines that it leaves in place.
  appendLabelValue(out, fileLabelText(policy.file));
  out.push_back('"');
  for (const CheckLabel& l : policy.extras->labels) {
    out.push_back(',');
    // The label's name is written unescaped, so it must already be a valid label name and differ
    // from "check" and "file", as well as from names the families add, such as "label", "unit",
    // "bound" and "reason".
    out += l.first;
    out += "=\"";
    appendLabelValue(out, l.second);
    out.push_back('"');
  }
}

namespace {

// The performance data families. A family is written only when some check
// has a sample in it, so that checks without performance data leave the
// exposition as it was.
void appendPerfdataSeries(std::string& out, const CheckTable& table, const std::vector<std::string>& pairs) {
  // stats, pairs and the table share one index: entry i of each belongs to the same check.
  const std::vector<CheckStats>& stats = table.stats();
  bool any = false;
  for (const CheckStats& s : stats) any = any || s.perfdata->seen;
  if (!any) return;

  // One sample: NAME{CHECK LABELS,label="L",unit="U"[,bound="B"]} VALUE.
  auto sample = [&](std::string_view name, std::size_t i, const PerfItem& item, std::string_view bound, double v) {
    out += name;
    out.push_back('{');
    out += pairs[i];
    out += ",label=\"";
    appendLabelValue(out, item.label);
    out += "\",unit=\"";
    // A counter says so by its family's name.
    if (item.unit != PerfUnit::counter) appendLabelValue(out, perfUnitName(item));
    out.push_back('"');
    // An empty bound leaves the label out; only the two threshold families pass one.
    if (!bound.empty()) {
      out += ",bound=\"";
      out += bound;
      out.push_back('"');
    }
    out += "} ";
    appendNumber(out, v);
    out.push_back('\n');
  };
  // A family whose head is taken back when no check had a sample for it.
  auto family = [&](std::string_view name, std::string_view type, std::string_view help, auto each) {
    // mark lies before the head and head after it. If the size still equals head after the loop,
    // no sample was written, and cutting back to mark removes the HELP and TYPE lines.
    const std::size_t mark = out.size();
    appendFamilyHead(out, name, type, help);
    const std::size_t head = out.size();
    for (std::size_t i = 0; i < table.size(); ++i) {
      for (const PerfItem& item : stats[i].perfdata->latest.items) each(name, i, item);
    }
    if (out.size() == head) out.resize(mark);
  };
  family("korvo_check_perfdata", "gauge",
         "Performance data of the check's latest run, in base units (seconds, bytes); unit names the unit.",
         [&](std::string_view name, std::size_t i, const PerfItem& item) {
           // This condition and the next family's split the items by unit, so an item with a value
           // lands in exactly one of the two families, and one without a value in neither.
           if (item.value && item.unit != PerfUnit::counter) sample(name, i, item, {}, *item.value);
         });
  family("korvo_check_perfdata_total", "counter",
         "Performance data of the check's latest run that its plugin marks as a counter (c).",
         [&](std::string_view name, std::size_t i, const PerfItem& item) {
           if (item.value && item.unit == PerfUnit::counter) sample(name, i, item, {}, *item.value);
         });
  using Range = std::optional<PerfRange> PerfItem::*;
  static constexpr struct {
    std::string_view name, help;
    Range range;
  } kRanges[] = {
      {"korvo_check_perfdata_warning",
       "Warning threshold of the performance data: the range's low and high end, where the plugin gives them.",
       &PerfItem::warn},
      {"korvo_check_perfdata_critical",
       "Critical threshold of the performance data: the range's low and high end, where the plugin gives them.",
       &PerfItem::crit},
  };
  // Both threshold families run through one lambda, which picks warn or crit by its member
  // pointer; another range needs only another row in kRanges.
  for (const auto& r : kRanges) {
    family(r.name, "gauge", r.help, [&, range = r.range](std::string_view name, std::size_t i, const PerfItem& item) {
      const std::optional<PerfRange>& t = item.*range;
      if (!t) return;
      // Each end is its own sample: a range from 10 to 20 gives bound="low" with 10 and
      // bound="high" with 20, and a range open at one end gives a single sample.
      if (t->low) sample(name, i, item, "low", *t->low);
      if (t->high) sample(name, i, item, "high", *t->high);
    });
  }
  using Bound = std::optional<double> PerfItem::*;
  static constexpr struct {
    std::string_view name, help;
    Bound bound;
  } kBounds[] = {
      {"korvo_check_perfdata_min", "Least value the performance data can take, where the plugin gives it.",
       &PerfItem::min},
      {"korvo_check_perfdata_max", "Greatest value the performance data can take, where the plugin gives it.",
       &PerfItem::max},
  };
  for (const auto& b : kBounds) {
    family(b.name, "gauge", b.help, [&, bound = b.bound](std::string_view name, std::size_t i, const PerfItem& item) {
      if (const std::optional<double>& v = item.*bound) sample(name, i, item, {}, *v);
    });
  }
  static constexpr struct {
    std::string_view name, help;
    std::uint64_t CheckPerfdata::*field;
  } kCounts[] = {
      {"korvo_check_perfdata_skipped_total",
       "Performance data items of the check's runs left out: malformed, or a label given twice.",
       &CheckPerfdata::skipped},
      {"korvo_check_perfdata_dropped_total",
       "Performance data items of the check's runs dropped beyond maxPerfdata.", &CheckPerfdata::dropped},
  };
  for (const auto& c : kCounts) {
    // The head can be written at once here: the early return above ensures that at least one check
    // has seen set, so the family has a sample.
    appendFamilyHead(out, c.name, "counter", c.help);
    for (std::size_t i = 0; i < table.size(); ++i) {
      // A check that has seen no performance data gets no sample, instead of a counter at 0.
      if (!stats[i].perfdata->seen) continue;
      out += c.name;
      out.push_back('{');
      out += pairs[i];
      out += "} ";
      appendNumber(out, (*stats[i].perfdata).*c.field);
      out.push_back('\n');
    }
  }
}

}  // namespace

namespace {

// The one label text of every check, "{check=...,file=...", for the families written per scrape.
std::vector<std::string> openLabels(const CheckTable& table) {
  std::vector<std::string> labels;
  labels.reserve(table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    // The closing brace is left to the users of the text: appendSuppressed first adds a reason
    // label, while the silence and acknowledgement gauges close it directly.
    std::string l = "{";
    appendCheckLabels(l, table.read(i), table.policies()[i]);
    labels.push_back(std::move(l));
  }
  return labels;
}

// Adds one sample with its reason, such as
// korvo_notifications_suppressed_total{check="disk",file="a",reason="silenced"} 3. The caller must
// have written the family's head.
void appendSuppressed(std::string& out, const std::vector<std::string>& labels, std::size_t i, const char* reason,
                      std::uint64_t n) {
  out += "korvo_notifications_suppressed_total" + labels[i] + ",reason=\"" + reason + "\"} ";
  appendNumber(out, n);
  out.push_back('\n');
}

// Shared by appendOutboxSeries and appendQuietSeries, so the family has the same help text
// whichever of them writes it.
constexpr const char* kOutboxSuppressedHelp = "Notifications not sent now, by reason.";

// Adds the two outbox reasons of check i, found by name and file. A check without outbox counts
// adds nothing; one with counts gets both samples, even at 0.
void appendOutboxSuppressed(std::string& out, const CheckTable& table, const std::vector<std::string>& labels,
                            std::size_t i, const Outbox& outbox) {
  const OutboxCounts* c = outbox.countsFor(table.read(i).Name, table.policies()[i].file);
  if (!c) return;
  appendSuppressed(out, labels, i, "retrying", c->retrying);
  appendSuppressed(out, labels, i, "given_up", c->givenUp);
}

}  // namespace

// Pass withSuppressed as false when appendQuietSeries writes to the same exposition: that one
// heads the same family and adds the outbox reasons itself, and a second head would repeat the
// family.
void appendOutboxSeries(std::string& out, const CheckTable& table, const Outbox& outbox, bool withSuppressed) {
  if (withSuppressed) {
    const std::vector<std::string> labels = openLabels(table);
    appendFamilyHead(out, "korvo_notifications_suppressed_total", "counter", kOutboxSuppressedHelp);
    for (std::size_t i = 0; i < table.size(); ++i) appendOutboxSuppressed(out, table, labels, i, outbox);
  }
  // appendSingle deduces its number type from an optional, so the plain count is wrapped
  // explicitly. The optional is always set, and the outbox totals thus appear even at 0.
  appendSingle(out, "korvo_outbox_entries", "gauge", "Notifications waiting in the outbox to be tried again.",
               std::optional<std::uint64_t>(outbox.size()));
  appendSingle(out, "korvo_notifications_delivered_late_total", "counter",
               "Notifications delivered from the outbox after their notifier had failed.", std::optional<std::uint64_t>(outbox.deliveredLate()));
  appendSingle(out, "korvo_notifications_given_up_total", "counter",
               "Notifications given up after notifyRetryFor without a successful run.", std::optional<std::uint64_t>(outbox.givenUp()));
  appendSingle(out, "korvo_notifications_dropped_total", "counter",
               "Notifications dropped, the oldest first, to keep the outbox within maxOutbox.", std::optional<std::uint64_t>(outbox.dropped()));
}

// Writes the silence and acknowledgement gauges and the suppression counter. A non-null outbox
// adds its reasons to that counter and switches to the wider help text. Both lookups use the same
// now, so the two gauges describe one moment.
void appendQuietSeries(std::string& out, const CheckTable& table, const QuietStore& quiet, std::int64_t now,
                       const Outbox* outbox) {
  const std::vector<std::string> labels = openLabels(table);
  appendFamilyHead(out, "korvo_check_silenced", "gauge", "1 while a silence keeps the check's notifiers quiet.");
  for (std::size_t i = 0; i < table.size(); ++i) {
    // Silences are looked up by check name and file, acknowledgements below by the table's id.
    const bool on = quiet.silenceFor(table.read(i).Name, table.policies()[i].file, now) != nullptr;
    out += "korvo_check_silenced" + labels[i] + (on ? "} 1\n" : "} 0\n");
  }
  appendFamilyHead(out, "korvo_check_acknowledged", "gauge",
                   "1 while an acknowledgement keeps the check's notifiers quiet.");
  for (std::size_t i = 0; i < table.size(); ++i) {
    const bool on = quiet.ackFor(table.idAt(i), now) != nullptr;
    out += "korvo_check_acknowledged" + labels[i] + (on ? "} 1\n" : "} 0\n");
  }
  appendFamilyHead(out, "korvo_notifications_suppressed_total", "counter",
                   outbox ? kOutboxSuppressedHelp
                          : "Notifications not sent because a silence or an acknowledgement held them back.");
  for (std::size_t i = 0; i < table.size(); ++i) {
    // A check without counts gets no sample from here. Once it has counts, "silenced" and
    // "acknowledged" are written even at 0, while the next two reasons need a count above 0.
    if (const SuppressedCounts* c = quiet.countsFor(table.idAt(i))) {
      appendSuppressed(out, labels, i, "silenced", c->silenced);
      appendSuppressed(out, labels, i, "acknowledged", c->acknowledged);
      // The reasons of dependencies and flapping appear once they have held one back.
      if (c->parent > 0) appendSuppressed(out, labels, i, "parent", c->parent);
      if (c->flapping > 0) appendSuppressed(out, labels, i, "flapping", c->flapping);
    }
    // Written inside the same loop because all samples of a family must follow its one head.
    if (outbox) appendOutboxSuppressed(out, table, labels, i, *outbox);
  }
}

void appendResultAgeSeries(std::string& out, const CheckTable& table, const PassiveStore& passive,
                           std::int64_t nowMs) {
  // The head waits for the first passive check that has a clock; if there is none, nothing is
  // written.
  bool head = false;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const PassiveClock* c = passive.clockOf(table.idAt(i));
    if (!table.policies()[i].passive() || c == nullptr) continue;
    if (!head) {
      appendFamilyHead(out, "korvo_check_result_age_seconds", "gauge",
                       "Seconds since the passive check's last result, or since the daemon began to watch it.");
      head = true;
    }
    out += "korvo_check_result_age_seconds{";
    appendCheckLabels(out, table.read(i), table.policies()[i]);
    out += "} ";
    // A last result later than nowMs, as after the wall clock was set back, gives 0 and not a
    // negative age. With nowMs 90500 and lastMs 60000 the sample is 30.5.
    appendMsAsSeconds(out, std::max<std::int64_t>(nowMs - c->lastMs, 0));
    out.push_back('\n');
  }
}

// Writes the families that depend on the table alone. No clock or other store may be read here:
// MetricsCache reuses this text until the table's statsVersion changes, so another input would go
// stale.
void appendCheckSeries(std::string& out, const CheckTable& table) {
  // Each check's label set, written once and used by every family.
  std::vector<std::string> pairs;
  // The same label pairs in closed form, "{...} ", ready for a value. pairs keeps them bare for
  // appendPerfdataSeries, which adds labels of its own.
  std::vector<std::string> labels;
  pairs.reserve(table.size());
  labels.reserve(table.size());
  std::size_t labelBytes = 0;
  for (std::size_t i = 0; i < table.size(); ++i) {
    std::string p;
    appendCheckLabels(p, table.read(i), table.policies()[i]);
    std::string l = "{" + p + "} ";
    labelBytes += l.size();
    labels.push_back(std::move(l));
    pairs.push_back(std::move(p));
  }
  // Ten is the number of samples a check can have in the fixed families: status, interval, five
  // counters, duration sum and count, and last run. The reservation only saves reallocations;
  // performance data and action counters may grow the string beyond it.
  out.reserve(out.size() + 10 * (labelBytes + table.size() * 48) + 2048);

  const std::vector<CheckStats>& stats = table.stats();
  auto family = [&](std::string_view name, std::string_view type, std::string_view help, auto value) {
    appendFamilyHead(out, name, type, help);
    for (std::size_t i = 0; i < table.size(); ++i) {
      // Name and labels are written before value decides. When it returns false, the cut back to
      // mark removes the started line, while the family's head stays.
      const std::size_t mark = out.size();
      out += name;
      out += labels[i];
      if (!value(out, table.read(i), stats[i])) {
        out.resize(mark);
        continue;
      }
      out.push_back('\n');
    }
  };
  using S = const CheckStats&;
  using C = const config&;
  family("korvo_check_status", "gauge",
         "Status the check's latest run left: the plugin's exit code, -1 when a signal ended it.",
         [](std::string& o, C c, S) {
           appendNumber(o, c.CurrentStatus);
           return true;
         });
  family("korvo_check_interval_seconds", "gauge", "Seconds between two runs of the check.",
         [](std::string& o, C c, S) {
           appendNumber(o, c.Interval);
           return true;
         });
  static constexpr struct {
    std::string_view name, help;
    std::uint64_t CheckStats::*field;
  } kCounters[] = {
      {"korvo_check_runs_total", "Runs of the check whose plugin started and ended.", &CheckStats::runs},
      {"korvo_check_timeouts_total", "Runs of the check ended by its time limit.", &CheckStats::timeouts},
      {"korvo_check_failed_starts_total", "Runs of the check whose plugin could not be started.",
       &CheckStats::failedStarts},
      {"korvo_check_status_changes_total", "Runs of the check that changed its status.", &CheckStats::statusChanges},
      {"korvo_check_runs_skipped_total",
       "Runs of the check not queued: it fell due while its previous run still waited for its start.",
       &CheckStats::runsSkipped},
  };
  for (const auto& counter : kCounters) {
    family(counter.name, "counter", counter.help, [field = counter.field](std::string& o, C, S s) {
      appendNumber(o, s.*field);
      return true;
    });
  }
  // A summary without quantiles: only the _sum and _count lines, from which a mean over any period
  // follows. They share one head, so family, which writes one sample per check, does not fit.
  appendFamilyHead(out, "korvo_check_duration_seconds", "summary", "Wall time of the check's plugin runs.");
  for (std::size_t i = 0; i < table.size(); ++i) {
    out += "korvo_check_duration_seconds_sum";
    out += labels[i];
    appendNsAsSeconds(out, stats[i].durationNs);
    out += "\nkorvo_check_duration_seconds_count";
    out += labels[i];
    // The count is the runs counter itself, so it equals korvo_check_runs_total; durationNs has to
    // cover the same runs for the mean to hold.
    appendNumber(out, stats[i].runs);
    out.push_back('\n');
  }
  family("korvo_check_last_run_timestamp_seconds", "gauge",
         "Unix time at which the check's latest run ended; absent until it has run.",
         [](std::string& o, C, S s) {
           // Until the first run has ended there is no time to report, and false drops the line
           // instead of showing 1970.
           if (!s.lastRunEndMs) return false;
           appendMsAsSeconds(o, *s.lastRunEndMs);
           return true;
         });
  appendPerfdataSeries(out, table, pairs);
  // Only checks with an action have these, and without one the families are left out whole.
  const std::vector<CheckPolicy>& policies = table.policies();
  const bool anyAction = std::any_of(policies.begin(), policies.end(),
                                     [](const CheckPolicy& p) { return !p.actions->action.empty(); });
  // Everything after this return is skipped when no check has an action, so families meant for all
  // checks belong above it.
  if (!anyAction) return;
  static constexpr struct {
    std::string_view name, help;
    std::uint64_t ActionCounts::*field;
  } kActionCounters[] = {
      {"korvo_check_actions_total", "Actions run for the check.", &ActionCounts::runs},
      {"korvo_check_action_failures_total", "Actions of the check that did not exit with code 0.",
       &ActionCounts::failures},
      {"korvo_check_actions_given_up_total", "Actions of the check not run: its window of actions was used up.",
       &ActionCounts::givenUp},
  };
  for (const auto& counter : kActionCounters) {
    appendFamilyHead(out, counter.name, "counter", counter.help);
    for (std::size_t i = 0; i < table.size(); ++i) {
      // In a mixed table, checks without an action get no sample rather than a 0.
      if (policies[i].actions->action.empty()) continue;
      out += counter.name;
      out += labels[i];
      appendNumber(out, (*stats[i].actionCounts).*counter.field);
      out.push_back('\n');
    }
  }
}

namespace {

// When the process started: boot time plus the start field (22) of
// /proc/self/stat, in clock ticks since boot. Read once: it never changes.
std::optional<double> startTimeSeconds() {
  const std::string stat = readProcFile("/proc/self/stat");
  // The command name may itself contain ')', as in "7 (a) b) S 1", so the last one is sought; no
  // field after the name holds one.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // The views point into stat, which lives until the function returns.
  const std::vector<std::string_view> f = splitFields(std::string_view(stat).substr(close + 1));
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const std::optional<std::uint64_t> boot = bootTime();
  std::optional<std::uint64_t> start;
  // The text after the name begins with field 3, so field n is at index n - 3: field 22 is f[19],
  // and at least 20 fields must be there.
  if (f.size() > 22 - 3) start = number(f[22 - 3]);
  if (!start || !boot || ticks <= 0) return std::nullopt;
  // With a boot time of 1700000000, a start of 12345 and 100 ticks per second this gives
  // 1700000123.45.
  return static_cast<double>(*boot) + static_cast<double>(*start) / static_cast<double>(ticks);
}

}  // namespace

// Gathers each reading on its own: one that fails leaves its field empty, the others are still
// filled, and appendDaemonSeries then omits just that family.
ProcessStats readProcessStats() {
  ProcessStats p;
  // The CPU time as /proc/self/stat's utime and stime count it, from one
  // system call instead of a file.
  rusage ru{};
  if (::getrusage(RUSAGE_SELF, &ru) == 0) {
    // timeval holds seconds and microseconds, so 2 s and 500000 us give 2.5.
    auto seconds = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
    p.cpuSeconds = seconds(ru.ru_utime) + seconds(ru.ru_stime);
  }
  // /proc/self/statm: total program size and resident set, in pages.
  const std::string statm = readProcFile("/proc/self/statm");
  const std::vector<std::string_view> m = splitFields(statm);
  const long page = ::sysconf(_SC_PAGESIZE);
  // Both sizes are counted in pages, so they mean nothing without the page size. Each number is
  // parsed separately, and one bad field does not cost the other.
  if (m.size() >= 2 && page > 0) {
    const auto size = number(m[0]), resident = number(m[1]);
    if (size) p.virtualBytes = *size * static_cast<std::uint64_t>(page);
    if (resident) p.residentBytes = *resident * static_cast<std::uint64_t>(page);
  }
  // The static is set on the first call and kept for the life of the process, an empty result
  // included.
  static const std::optional<double> started = startTimeSeconds();
  p.startTimeSeconds = started;
  p.openFds = countOpenFds();
  rlimit rl{};
  // An unlimited descriptor count has no number to show, so maxFds stays empty and its family is
  // left out.
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) p.maxFds = rl.rlim_cur;
  return p;
}

// Reads the process figures at most once a second, however often it is called: after a reading at
// 10.0 s a call at 10.9 s gets the same figures, and one at 11.0 s reads anew. A now before the
// last reading also reads anew. The returned reference is to the member, whose contents change
// with the next reading.
const ProcessStats& ProcessReadings::at(std::chrono::steady_clock::time_point now) {
  if (!readAt_ || now - *readAt_ >= std::chrono::seconds(1) || now < *readAt_) {
    stats_ = readProcessStats();
    readAt_ = now;
  }
  return stats_;
}

void appendDaemonSeries(std::string& out, const DaemonStats& d, const ProcessStats& p, std::string_view version,
                        std::string_view commit) {
  using U = std::optional<std::uint64_t>;
  appendSingle(out, "korvo_notifier_runs_total", "counter", "Notifier commands run.", U(d.notifierRuns));
  appendSingle(out, "korvo_notifier_failures_total", "counter",
               "Notifier commands that could not start or did not exit with 0.", U(d.notifierFailures));
  appendSingle(out, "korvo_state_writes_total", "counter", "Writes of the state file.", U(d.stateWrites));
  appendSingle(out, "korvo_state_write_failures_total", "counter", "Writes of the state file that failed.",
               U(d.stateWriteFailures));
  appendSingle(out, "korvo_commands_running", "gauge", "Plugin and notifier commands running.",
               U(d.commandsRunning));
  appendSingle(out, "korvo_commands_waiting", "gauge", "Commands waiting for their turn to start.",
               U(d.commandsWaiting));
  // The push families appear only while pushing is set; the other daemon counters are written even
  // at 0.
  if (d.pushing) {
    appendSingle(out, "korvo_push_total", "counter", "Pushes of the summary to pushUrl.", U(d.pushes));
    appendSingle(out, "korvo_push_failures_total", "counter",
                 "Pushes that could not be sent or were not answered with 2xx.", U(d.pushFailures));
  }
  appendFamilyHead(out, "korvo_build_info", "gauge", "The build's version and commit; always 1.");
  // The facts are in the labels and the value is a constant 1, so this sample is built by hand:
  // appendSingle writes no labels.
  out += "korvo_build_info{version=\"";
  appendLabelValue(out, version);
  out += "\",commit=\"";
  appendLabelValue(out, commit);
  out += "\"} 1\n";
  appendSingle(out, "process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.",
               p.cpuSeconds);
  appendSingle(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.", p.residentBytes);
  appendSingle(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.", p.virtualBytes);
  appendSingle(out, "process_open_fds", "gauge", "Number of open file descriptors.", p.openFds);
  appendSingle(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.", p.maxFds);
  appendSingle(out, "process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.",
               p.startTimeSeconds);
}

// Builds a complete gzip member: a ten-byte header, the deflate data, then CRC and size. With
// compress false the text goes into stored blocks, which any gzip reader accepts as well. The
// header's length is given explicitly because its zero bytes would otherwise end the literal
// early.
std::string gzipMember(std::string_view text, bool compress) {
  // Header: magic, deflate, no flags, no time, no extra flags, OS unknown.
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  auto le16 = [&](std::size_t v) {
    // Low byte first, the order used by stored block lengths and the gzip trailer: 0x1234 is
    // written as 34 12.
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
  };
  if (compress) {
    // The fastest level: the text repeats itself so much that it still
    // shrinks about tenfold, at a fraction of the default level's time.
    beast::zlib::deflate_stream deflater;
    // Level 1, a window of 2^15 bytes and memory level 8. The stream emits bare deflate data
    // without a zlib header, which is what a gzip member holds.
    deflater.reset(1, 15, 8, beast::zlib::Strategy::normal);
    const std::size_t at = out.size();
    // upper_bound gives the most the output can take, so the single finishing write cannot run out
    // of room. The resize must come before next_out is set, since it may move the buffer.
    out.resize(at + deflater.upper_bound(text.size()));
    beast::zlib::z_params zs;
    zs.next_in = text.data();
    zs.avail_in = text.size();
    zs.next_out = out.data() + at;
    zs.avail_out = out.size() - at;
    beast::error_code ec;
    deflater.write(zs, beast::zlib::Flush::finish, ec);  // room for all: one call ends the stream
    // Cuts the unused part of the reserved room; the trailer has to follow directly after the last
    // deflate byte.
    out.resize(at + zs.total_out);
  } else {
    std::string_view rest = text;
    // The body runs at least once, so an empty text still gets the final block a deflate stream
    // needs: 01 00 00 FF FF.
    do {
      // A stored block's length field has 16 bits, so 70000 bytes become a block of 65535, not
      // marked last, and a final one of 4465.
      const std::size_t n = std::min<std::size_t>(rest.size(), 0xFFFF);
      out.push_back(n == rest.size() ? '\x01' : '\x00');  // BFINAL on the last, BTYPE 00: stored
      le16(n);
      // The complement of the length must follow it; a decoder compares the two and rejects the
      // block if they do not match.
      le16(~n & 0xFFFF);
      out.append(rest.substr(0, n));
      rest.remove_prefix(n);
    } while (!rest.empty());
  }
  // The checksum is taken over the uncompressed text, so it is the same for both ways of encoding.
  boost::crc_32_type crc;
  crc.process_bytes(text.data(), text.size());
  const std::uint32_t sum = crc.checksum();
  const auto size = static_cast<std::uint32_t>(text.size());  // the size modulo 2^32, as the format says
  // CRC first, then size, each with its low half before its high half, which makes a little-endian
  // 32-bit number.
  le16(sum & 0xFFFF);
  le16(sum >> 16);
  le16(size & 0xFFFF);
  le16(size >> 16);
  return out;
}

// Returns the compressed form of checkSeries and compresses only once for each encoded text,
// however many scrapes ask for it.
std::shared_ptr<const std::string> MetricsCache::checkSeriesGzip(const CheckTable& table) {
  const std::shared_ptr<const std::string> text = checkSeries(table);
  // The call above must come first: it brings encodedVersion_ up to the table's version, and only
  // then does the comparison tell whether gzip_ belongs to the current text.
  if (gzip_ && gzipVersion_ == encodedVersion_) return gzip_;
  // A new string is made each time, so a reply that still holds the previous one keeps it
  // unchanged.
  gzip_ = std::make_shared<std::string>(gzipMember(*text, true));
  gzipVersion_ = encodedVersion_;
  return gzip_;
}

// Returns the per-check text, encoding it again only when the table's statsVersion has moved. A
// caller may keep the pointer as long as it likes: a text someone else holds is replaced, not
// overwritten.
std::shared_ptr<const std::string> MetricsCache::checkSeries(const CheckTable& table) {
  if (text_ && encodedVersion_ == table.statsVersion()) return text_;
  // Replies still being sent keep the old text; otherwise its memory is reused.
  if (!text_ || text_.use_count() > 1) text_ = std::make_shared<std::string>();
  // clear keeps the capacity, so a reused string seldom has to grow again.
  text_->clear();
  appendCheckSeries(*text_, table);
  // Ties the text to the table's state; checkSeriesGzip compares its own version with this one.
  encodedVersion_ = table.statsVersion();
  return text_;
}

}  // namespace korvo
