// The performance data parser. Every rule of an item is here: the label and
// its quoting, the value and its unit, the threshold ranges, min and max.
#include "perfdata/perfdata.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <unordered_set>

#include "util/utf8.hpp"

namespace korvo {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// A finite decimal number, the whole of `text`. The guidelines allow digits,
// '-' and '.'; an exponent is taken too, since some plugins print one, but
// never "inf" or "nan", which from_chars would read.
std::optional<double> number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const char c = text.front();
  if (!(c == '-' || c == '.' || (c >= '0' && c <= '9'))) return std::nullopt;
  double v = 0;
  const auto res = std::from_chars(text.data(), text.data() + text.size(), v);
  if (res.ec != std::errc() || res.ptr != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

struct Scale {
  PerfUnit unit;
  double multiply = 1;
  double divide = 1;  // ms and us divide, so that 250ms is exactly 0.25
};

// The units the guidelines name; any other unit that could not be part of a
// number is kept as written, with the value as the plugin gave it.
std::optional<Scale> scaleOf(std::string_view uom) {
  static constexpr struct {
    std::string_view uom;
    PerfUnit unit;
    double multiply, divide;
  } kUnits[] = {
      {"s", PerfUnit::seconds, 1, 1},
      {"ms", PerfUnit::seconds, 1, 1e3},
      {"us", PerfUnit::seconds, 1, 1e6},
      {"%", PerfUnit::percent, 1, 1},
      {"B", PerfUnit::bytes, 1, 1},
      {"KB", PerfUnit::bytes, 1024.0, 1},
      {"MB", PerfUnit::bytes, 1024.0 * 1024, 1},
      {"GB", PerfUnit::bytes, 1024.0 * 1024 * 1024, 1},
      {"TB", PerfUnit::bytes, 1024.0 * 1024 * 1024 * 1024, 1},
      {"c", PerfUnit::counter, 1, 1},
  };
  if (uom.empty()) return Scale{PerfUnit::none};
  for (const auto& u : kUnits) {
    if (u.uom == uom) return Scale{u.unit, u.multiply, u.divide};
  }
  if (uom.size() > 16) return std::nullopt;
  for (const char c : uom) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F || (c >= '0' && c <= '9') || std::string_view(".,+-:@~='\"").find(c) != std::string_view::npos) {
      return std::nullopt;
    }
  }
  return Scale{PerfUnit::other};
}

double scaled(double v, const Scale& s) { return v * s.multiply / s.divide; }

// A threshold field: [@][start:]end, start may be ~ (minus infinity) and end
// may be empty (infinity); a bare end means 0:end.
std::optional<PerfRange> range(std::string_view text, const Scale& s) {
  PerfRange r;
  if (!text.empty() && text.front() == '@') {
    r.inside = true;
    text.remove_prefix(1);
  }
  const std::size_t colon = text.find(':');
  std::string_view start = colon == std::string_view::npos ? std::string_view() : text.substr(0, colon);
  std::string_view end = colon == std::string_view::npos ? text : text.substr(colon + 1);
  if (colon == std::string_view::npos && end.empty()) return std::nullopt;  // a lone @
  if (start == "~") {
    r.low.reset();
  } else if (start.empty()) {
    r.low = 0.0;
  } else if (const std::optional<double> v = number(start)) {
    r.low = scaled(*v, s);
  } else {
    return std::nullopt;
  }
  if (!end.empty()) {
    const std::optional<double> v = number(end);
    if (!v) return std::nullopt;
    r.high = scaled(*v, s);
  }
  if (r.low && r.high && *r.low > *r.high) return std::nullopt;
  return r;
}

// The fields after the label's '=': value[UOM];[warn];[crit];[min];[max].
// Fields beyond the fifth may only be empty (a trailing ';').
bool fillItem(std::string_view data, PerfItem& item) {
  std::string_view fields[5];
  std::size_t n = 0;
  while (true) {
    const std::size_t semi = data.find(';');
    const std::string_view field = data.substr(0, semi);
    if (n < 5) {
      fields[n++] = field;
    } else if (!field.empty()) {
      return false;
    }
    if (semi == std::string_view::npos) break;
    data.remove_prefix(semi + 1);
  }
  // The value: a number with its unit, or U.
  std::string_view value = fields[0];
  std::size_t numberEnd = 0;
  if (value == "U") {
    numberEnd = 1;
  } else {
    while (numberEnd < value.size() &&
           std::string_view("0123456789.-eE+").find(value[numberEnd]) != std::string_view::npos) {
      // An exponent's letter belongs to the number only when a digit follows it.
      const char c = value[numberEnd];
      if ((c == 'e' || c == 'E') &&
          !(numberEnd + 1 < value.size() &&
            std::string_view("0123456789+-").find(value[numberEnd + 1]) != std::string_view::npos)) {
        break;
      }
      if ((c == '+' || c == '-') && numberEnd > 0 && value[numberEnd - 1] != 'e' && value[numberEnd - 1] != 'E') break;
      ++numberEnd;
    }
  }
  item.uom.assign(value.substr(numberEnd));
  const std::optional<Scale> scale = scaleOf(item.uom);
  if (!scale) return false;
  item.unit = scale->unit;
  if (value != "U") {
    const std::optional<double> v = number(value.substr(0, numberEnd));
    if (!v) return false;
    item.value = scaled(*v, *scale);
  }
  if (!fields[1].empty() && !(item.warn = range(fields[1], *scale))) return false;
  if (!fields[2].empty() && !(item.crit = range(fields[2], *scale))) return false;
  for (std::size_t k : {3u, 4u}) {
    if (fields[k].empty()) continue;
    const std::optional<double> v = number(fields[k]);
    if (!v) return false;
    (k == 3 ? item.min : item.max) = scaled(*v, *scale);
  }
  return true;
}

// The label cut to kMaxPerfLabelBytes, never inside a UTF-8 sequence.
void cutLabel(std::string& label) {
  if (label.size() <= kMaxPerfLabelBytes) return;
  std::size_t at = 0;
  while (at < label.size()) {
    const std::size_t n = std::max<std::size_t>(utf8::sequenceLength(std::string_view(label).substr(at)), 1);
    if (at + n > kMaxPerfLabelBytes) break;
    at += n;
  }
  label.resize(at);
}

class Reader {
 public:
  Reader(PerfData& out, std::size_t maxItems) : out_(out), maxItems_(maxItems) {}

  // Every item of one stretch of performance data.
  void read(std::string_view text) {
    std::size_t i = 0;
    while (true) {
      while (i < text.size() && isBlank(text[i])) ++i;
      if (i == text.size()) return;
      PerfItem item;
      bool ok = true;
      std::size_t dataStart = 0;
      if (text[i] == '\'') {
        // A quoted label: anything, '' for a quote, then '='.
        std::size_t j = i + 1;
        bool closed = false;
        while (j < text.size()) {
          if (text[j] == '\'') {
            if (j + 1 < text.size() && text[j + 1] == '\'') {
              item.label.push_back('\'');
              j += 2;
              continue;
            }
            closed = true;
            break;
          }
          item.label.push_back(text[j++]);
        }
        if (!closed) {  // the rest is one unterminated label
          ++out_.skipped;
          return;
        }
        ok = j + 1 < text.size() && text[j + 1] == '=';
        dataStart = ok ? j + 2 : j + 1;
      } else {
        std::size_t j = i;
        while (j < text.size() && !isBlank(text[j]) && text[j] != '=') ++j;
        item.label.assign(text.substr(i, j - i));
        ok = j < text.size() && text[j] == '=' && item.label.find('\'') == std::string::npos;
        dataStart = ok ? j + 1 : j;  // a word without '=' ends at its blank
      }
      std::size_t end = std::min(dataStart, text.size());
      while (end < text.size() && !isBlank(text[end])) ++end;
      if (ok) ok = !item.label.empty() && fillItem(text.substr(dataStart, end - dataStart), item);
      i = end;
      if (!ok) {
        ++out_.skipped;
        continue;
      }
      cutLabel(item.label);
      keep(std::move(item));
    }
  }

 private:
  void keep(PerfItem&& item) {
    if (seen(item.label)) {
      ++out_.skipped;
      return;
    }
    if (out_.items.size() >= maxItems_) {
      ++out_.dropped;
      return;
    }
    out_.items.push_back(std::move(item));
    if (!labels_.empty()) labels_.insert(out_.items.back().label);
  }

  // A label seen before among the kept items; a set once there are many,
  // a plain walk (no allocation) while there are few.
  bool seen(const std::string& label) {
    if (labels_.empty() && out_.items.size() >= 32) {
      for (const PerfItem& k : out_.items) labels_.insert(k.label);
    }
    if (!labels_.empty()) return labels_.count(label) > 0;
    for (const PerfItem& k : out_.items) {
      if (k.label == label) return true;
    }
    return false;
  }

  PerfData& out_;
  std::size_t maxItems_;
  std::unordered_set<std::string> labels_;
};

}  // namespace

PerfData parsePerfdata(std::string_view output, std::size_t maxItems) {
  PerfData data;
  Reader reader(data, maxItems);
  const std::size_t lineEnd = output.find('\n');
  const std::string_view first = output.substr(0, lineEnd);
  if (const std::size_t bar = first.find('|'); bar != std::string_view::npos) reader.read(first.substr(bar + 1));
  const std::string_view rest = lineEnd == std::string_view::npos ? std::string_view() : output.substr(lineEnd + 1);
  if (const std::size_t bar = rest.find('|'); bar != std::string_view::npos) reader.read(rest.substr(bar + 1));
  // Kept beside every check until its next run: without the vector's spare
  // room, five items take 1 KB a check instead of nearly 2.
  data.items.shrink_to_fit();
  return data;
}

std::string_view perfUnitName(const PerfItem& item) {
  switch (item.unit) {
    case PerfUnit::none:
      return "";
    case PerfUnit::seconds:
      return "seconds";
    case PerfUnit::bytes:
      return "bytes";
    case PerfUnit::percent:
      return "percent";
    case PerfUnit::counter:
      return "counter";
    case PerfUnit::other:
      break;
  }
  return item.uom;
}

}  // namespace korvo
