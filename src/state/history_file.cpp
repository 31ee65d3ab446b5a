// Encoding, decoding, saving and loading the history file.
#include "state/history_file.hpp"

#include <deque>
#include <unordered_map>
#include <utility>

#include "core/flat_json.hpp"
#include "core/json.hpp"
#include "state/side_file.hpp"
#include "state/state_file.hpp"
#include "util/log.hpp"

namespace korvo {
namespace {

// 100 events of a few hundred bytes for each of 10,000 checks, with a margin.
constexpr std::size_t kMaxHistoryFileBytes = std::size_t{1} << 30;

// What the text says of one check file, gathered from its separate lines until the whole text has
// proved good.
struct Loaded {
  std::deque<HistoryEvent> events;
  std::optional<StatusSince> since;
};

}  // namespace

std::string historyPathFor(const std::string& stateFilePath) {
  // An empty result makes HistorySaver::saveIfDue do nothing, so a state path that is empty or
  // names a directory turns history saving off.
  if (stateFilePath.empty() || stateFilePath.back() == '/') return {};
  return stateFilePath + ".history";
}

std::string encodeHistory(const CheckHistory& history, const CheckTable& table) {
  std::string out;
  for (std::size_t i = 0; i < table.size() && i < table.policies().size(); ++i) {
    const std::string& file = table.policies()[i].file;
    // A check may have a status time without events, or events without a status time, so the two
    // are looked up and written independently.
    if (const StatusSince* s = history.sinceFor(table.idAt(i))) {
      out += "{\"since\":";
      appendJsonString(out, file);
      out += ",\"status\":" + std::to_string(s->status) + ",\"at\":" + std::to_string(s->at) + "}\n";
    }
    const EventLog* events = history.eventsFor(table.idAt(i));
    if (!events) continue;
    for (const EventLog::View e : *events) {
      out += "{\"file\":";
      appendJsonString(out, file);
      out += ",\"at\":" + std::to_string(e.at) + ",";
      // The fields go out verbatim between the comma and the closing brace, so they must already
      // be JSON members. decodeHistory needs a "kind" text among them to accept the line again.
      out += e.fields;
      out += "}\n";
    }
  }
  return out;
}

std::optional<std::string> decodeHistory(std::string_view text, CheckHistory& history, const CheckTable& table) {
  // Entries collect here first and reach `history` only after the last line has passed, which is
  // what keeps a bad file from being half loaded.
  std::unordered_map<std::string, Loaded> byFile;
  const auto entry = [&byFile](const FlatObject& o) -> std::optional<std::string> {
    const FlatValue* since = o.find("since");
    const FlatValue* file = o.find("file");
    const std::optional<std::int64_t> at = o.numberOf("at");
    // A text under "since" marks a status line and its value is the file name. A later status line
    // for the same file replaces the earlier one, whereas events add up in the order of their
    // lines.
    if (since && since->kind == FlatValue::Kind::String) {
      const std::optional<std::int64_t> status = o.numberOf("status");
      if (!status || !at) return "not a status time";
      byFile[since->text].since = StatusSince{static_cast<std::int32_t>(*status), *at};
      return std::nullopt;
    }
    const FlatValue* kind = o.find("kind");
    if (!file || file->kind != FlatValue::Kind::String || !at || !kind || kind->kind != FlatValue::Kind::String)
      return "not an event";
    HistoryEvent e(*at, kind->text);
    for (const auto& [name, value] : o.fields) {
      // These three already went into the event's constructor or the map key; adding them as
      // fields would write them twice at the next save.
      if (name == "file" || name == "at" || name == "kind") continue;
      // Only what the daemon writes: texts and whole numbers.
      if (const std::optional<std::int64_t> n = value.kind == FlatValue::Kind::Number ? value.integer() : std::nullopt) {
        e.number(name, *n);
      } else if (value.kind == FlatValue::Kind::String) {
        e.text(name, value.text);
      } else {
        return "field " + quoted(name) + " is neither text nor a whole number";
      }
    }
    byFile[file->text].events.push_back(std::move(e));
    return std::nullopt;
  };
  if (std::optional<std::string> wrong = eachFlatObjectLine(text, entry)) return wrong;
  for (std::size_t i = 0; i < table.size() && i < table.policies().size(); ++i) {
    const auto it = byFile.find(table.policies()[i].file);
    if (it == byFile.end()) continue;
    // The events are moved out of the map, so each entry serves one check. A file with events but
    // no status line passes an empty `since`.
    history.restore(table.idAt(i), std::move(it->second.events), it->second.since);
  }
  return std::nullopt;
}

std::optional<std::string> writeHistoryFile(const CheckHistory& history, const CheckTable& table,
                                            const std::string& path) {
  return saveReplacing(path, encodeHistory(history, table), 0600);
}

void runHistoryLoadingStep(CheckHistory& history, const CheckTable& table, const std::string& path) {
  runSideFileLoadingStep(path, kMaxHistoryFileBytes, "history",
                         [&](std::string_view text) { return decodeHistory(text, history, table); });
}

void HistorySaver::saveIfDue(std::int64_t nowMs, bool force) {
  // `force` lifts only the time gap: with no path or an unchanged version nothing is written, even
  // at a stop.
  if (path_.empty() || history_.version() == saved_) return;
  // With a save at 10000, a call at 14999 returns and one at 15000 writes. A call turned away
  // leaves saved_ alone, so the change stays due for a later call.
  if (!force && nowMs - savedAtMs_ < kMinSaveGapMs) return;
  // Both marks are set whatever the write's outcome, so a failure is logged once for a version,
  // not on every call, and the gap runs from the attempt.
  saved_ = history_.version();
  savedAtMs_ = nowMs;
  logErr("Unable to write history file", writeHistoryFile(history_, table_, path_));
}

}  // namespace korvo
