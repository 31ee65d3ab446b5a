// The labels and performance data of a check object, in the JSON writer's
// compact form.
#include "core/perfdata_json.hpp"

#include <charconv>
#include <optional>

#include "core/json.hpp"

namespace korvo {

namespace {

// A finite double as the shortest text that reads back as the same value.
void appendNumber(std::string& out, const std::optional<double>& v) {
  // Writes one check's labels and latest performance data as JSON text straight onto the end of
  // the caller's string. appendLabelsAndPerfdata walks both lists in their stored order and leaves
  // optional numbers and ranges to appendNumber and appendRange. Those write an absent value as
  // null, so each item carries the same members.
  if (!v) {
    out += "null";
    return;
  }
  char buf[32];
  // Without a precision, to_chars gives the shortest text that reads back exactly, at most 24
  // characters for a double, so the buffer suffices. It writes no terminator, hence the append up
  // to ptr.
  out.append(buf, std::to_chars(buf, buf + sizeof buf, *v).ptr);
}

void appendRange(std::string& out, const std::optional<PerfRange>& r) {
  if (!r) {
    out += "null";
    return;
  }
  out += "{\"low\":";
  // Either bound may be missing on its own: with only a high of 80 the range starts
  // {"low":null,"high":80.
  appendNumber(out, r->low);
  out += ",\"high\":";
  appendNumber(out, r->high);
  out += r->inside ? ",\"inside\":true}" : ",\"inside\":false}";
}

}  // namespace

void appendLabelsAndPerfdata(std::string& out, const CheckPolicy& policy, const CheckStats& stats) {
  out += "\"labels\":{";
  const std::vector<CheckLabel>& labels = policy.extras->labels;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) out.push_back(',');
    appendJsonString(out, labels[i].first);
    out.push_back(':');
    appendJsonString(out, labels[i].second);
  }
  out += "},\"perfdata\":[";
  const std::vector<PerfItem>& items = stats.perfdata->latest.items;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const PerfItem& item = items[i];
    // The comma goes before each item but the first, so no trailing one needs removing and an
    // empty list stays [].
    if (i > 0) out.push_back(',');
    out += "{\"label\":";
    appendJsonString(out, item.label);
    out += ",\"value\":";
    appendNumber(out, item.value);
    out += ",\"unit\":";
    appendJsonString(out, perfUnitName(item));
    out += ",\"uom\":";
    appendJsonString(out, item.uom);
    out += ",\"warn\":";
    appendRange(out, item.warn);
    out += ",\"crit\":";
    appendRange(out, item.crit);
    out += ",\"min\":";
    appendNumber(out, item.min);
    out += ",\"max\":";
    appendNumber(out, item.max);
    out.push_back('}');
  }
  out.push_back(']');
}

}  // namespace korvo
