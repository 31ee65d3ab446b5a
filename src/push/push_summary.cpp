// The summary's JSON, written with the record's own string escaping.
#include "push/push_summary.hpp"

#include <array>
#include <cstddef>

#include "core/json.hpp"

namespace korvo {

namespace {

// The order of concern: CRITICAL, WARNING, UNKNOWN (and any other), OK; the
// same as the client's status table.
int rankOf(std::int32_t status) {
  switch (status) {
    case 2: return 3;
    case 1: return 2;
    case 0: return 0;
    default: return 1;
  }
}

// Without a line feed, find gives npos and substr keeps the whole text. A carriage return before
// the line feed goes too, so "OK\r\nmore" gives "OK".
std::string_view firstLine(std::string_view text) {
  text = text.substr(0, text.find('\n'));
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  return text;
}

}  // namespace

PushSummary pushSummary(const CheckTable& table, std::string_view host, std::string_view version) {
  PushSummary out;
  std::array<std::size_t, 4> counts{};
  std::string checks;
  int worstRank = 0;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const config& r = table.read(i);
    const std::int32_t status = r.Status;
    // The range check keeps the index inside the array: a status of -1 or 7 lands in slot 3.
    ++counts[status >= 0 && status <= 3 ? static_cast<std::size_t>(status) : 3];
    // Ranks are compared, not the numbers, since 3 is less urgent than 2. Statuses 0, 7, 1 take
    // the worst from 0 to 3 and then to 1.
    if (rankOf(status) > worstRank) {
      worstRank = rankOf(status);
      out.worst = status == 1 || status == 2 ? status : 3;
    }
    // An OK check is skipped only after it was counted above.
    if (status == 0) continue;
    checks += checks.empty() ? "{\"name\":" : ",{\"name\":";
    appendJsonString(checks, r.Name);
    checks += ",\"file\":";
    // The policies may be fewer than the records; a check without one gets an empty file name.
    appendJsonString(checks, i < table.policies().size() ? table.policies()[i].file : std::string());
    checks += ",\"status\":" + std::to_string(status) + ",\"output\":";
    appendJsonString(checks, firstLine(r.Output));
    checks += "}";
  }
  // The body is put together after the loop because the worst status and the counts stand before
  // the checks.
  std::string& b = out.body;
  b = "{\"host\":";
  appendJsonString(b, host);
  b += ",\"version\":";
  appendJsonString(b, version);
  b += ",\"status\":" + std::to_string(out.worst);
  b += ",\"counts\":{\"ok\":" + std::to_string(counts[0]) + ",\"warning\":" + std::to_string(counts[1]) +
       ",\"critical\":" + std::to_string(counts[2]) + ",\"unknown\":" + std::to_string(counts[3]) + "}";
  b += ",\"checks\":[" + checks + "]}";
  return out;
}

}  // namespace korvo
