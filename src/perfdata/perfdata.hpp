// Plugin performance data: the measurements a plugin prints after a `|`, as
// the monitoring plugins' development guidelines write them, parsed into
// values in base units. Pure: no I/O, never logs; a malformed item is skipped
// and counted, never fatal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvo {

// What an item's value measures, after its unit of measure is converted.
enum class PerfUnit : std::uint8_t {
  none,     // no unit of measure
  seconds,  // s, ms, us
  bytes,    // B, KB, MB, GB, TB (1024-based)
  percent,  // %
  counter,  // c: a count that only grows
  other,    // a unit the guidelines do not name, kept as the plugin wrote it
};

// A threshold: alert when the value is outside [low, high] (inside when
// `inside`, written with a leading @). An absent end is infinite.
struct PerfRange {
  std::optional<double> low;
  std::optional<double> high;
  bool inside = false;
  bool operator==(const PerfRange&) const = default;
};

// One item, with the value, thresholds, min and max in base units.
struct PerfItem {
  std::string label;            // unquoted, at most kMaxPerfLabelBytes, cut at a character's end
  std::optional<double> value;  // nullopt: the plugin wrote U (unknown)
  std::string uom;              // the unit as the plugin wrote it
  PerfUnit unit = PerfUnit::none;
  std::optional<PerfRange> warn;
  std::optional<PerfRange> crit;
  std::optional<double> min;
  std::optional<double> max;
  bool operator==(const PerfItem&) const = default;
};

struct PerfData {
  std::vector<PerfItem> items;
  std::uint32_t skipped = 0;  // malformed items, and items whose label came earlier
  std::uint32_t dropped = 0;  // well-formed items beyond the limit
};

inline constexpr std::size_t kMaxPerfLabelBytes = 128;

// The performance data of a plugin's output: the text after the first `|` of
// the first line, and after the first `|` of the lines that follow (the
// guidelines' long output, whose data runs to the end). At most `maxItems`
// items are kept; the rest count as dropped.
PerfData parsePerfdata(std::string_view output, std::size_t maxItems);

// The unit's name as the series and the check list show it: "seconds",
// "bytes", "percent", "counter", "" for none, or the plugin's own text.
std::string_view perfUnitName(const PerfItem& item);

}  // namespace korvo
