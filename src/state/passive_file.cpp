// The passive checks' clocks file.
#include "state/passive_file.hpp"

#include <charconv>
#include <unordered_map>
#include <vector>

#include "state/side_file.hpp"
#include "state/state_file.hpp"

namespace korvo {

namespace {

// Ten thousand checks with long file names fit well within it.
constexpr std::size_t kMaxPassiveFileBytes = 4 << 20;

// The whole text must be one number: "12x" fails because parsing stops before the end, a value
// beyond 64 bits fails through `ec`, and from_chars accepts neither leading spaces nor a plus
// sign.
std::optional<std::int64_t> number(std::string_view text) {
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

}  // namespace

std::string passivePathFor(const std::string& stateFilePath) { return stateFilePath + ".passive"; }

std::string encodePassive(const PassiveStore& passive, const CheckTable& table) {
  std::string out;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const PassiveClock* c = passive.clockOf(table.idAt(i));
    // A clock still held for a check that is no longer passive is left out of the file.
    if (c == nullptr || !table.policies()[i].passive()) continue;
    out += std::to_string(c->lastMs);
    out.push_back(' ');
    // "-" keeps "no start" distinct from a start at time 0.
    out += c->startedMs ? std::to_string(*c->startedMs) : std::string("-");
    out.push_back(' ');
    // The file name comes last because it may contain spaces; the decoder takes everything after
    // the second space as the name.
    out += table.policies()[i].file;
    out.push_back('\n');
  }
  return out;
}

std::optional<std::string> decodePassive(std::string_view text, PassiveStore& passive, const CheckTable& table) {
  // The keys are views into `text`, so the map must not outlive it; it is used up before this
  // function returns.
  std::unordered_map<std::string_view, PassiveClock> byFile;
  const auto entry = [&byFile](std::string_view line, std::size_t lineNo) -> std::optional<std::string> {
    const auto notAnEntry = [lineNo] { return "line " + std::to_string(lineNo) + " is not an entry"; };
    const std::size_t a = line.find(' ');
    // For "500 - a b.json", a is 3 and b is 5, which leaves "-" as the start and "a b.json" as the
    // name. Without a first space b is npos too, and the line is refused below.
    const std::size_t b = a == std::string_view::npos ? a : line.find(' ', a + 1);
    const std::optional<std::int64_t> last = number(line.substr(0, a));
    // This must come before the start is cut out, since that needs both positions to be valid. The
    // last test refuses an empty file name.
    if (b == std::string_view::npos || !last || b + 1 >= line.size()) return notAnEntry();
    PassiveClock clock{*last, std::nullopt, false};
    const std::string_view started = line.substr(a + 1, b - a - 1);
    if (started != "-") {
      // Two spaces in a row give an empty start, which number() refuses, so the line is not an
      // entry.
      clock.startedMs = number(started);
      if (!clock.startedMs) return notAnEntry();
    }
    byFile[line.substr(b + 1)] = clock;
    return std::nullopt;
  };
  // Returning here leaves `passive` untouched, as clocks are restored only in the loop below.
  if (std::optional<std::string> wrong = eachLine(text, entry)) return wrong;
  for (std::size_t i = 0; i < table.size(); ++i) {
    // The check may have stopped being passive since the save; its old clock is then ignored.
    if (!table.policies()[i].passive()) continue;
    const auto it = byFile.find(table.policies()[i].file);
    if (it != byFile.end()) passive.restore(table.idAt(i), it->second);
  }
  return std::nullopt;
}

std::optional<std::string> writePassiveFile(const PassiveStore& passive, const CheckTable& table,
                                            const std::string& path) {
  return saveReplacing(path, encodePassive(passive, table), 0600);
}

void runPassiveLoadingStep(PassiveStore& passive, const CheckTable& table, const std::string& path) {
  runSideFileLoadingStep(path, kMaxPassiveFileBytes, "passive check times",
                         [&](std::string_view text) { return decodePassive(text, passive, table); });
}

}  // namespace korvo
