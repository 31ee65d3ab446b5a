// Encoding, decoding, saving and loading the silences file.
#include "state/quiet_file.hpp"

#include <utility>
#include <vector>

#include "core/flat_json.hpp"
#include "core/json.hpp"
#include "state/side_file.hpp"
#include "state/state_file.hpp"

namespace korvo {
namespace {

// Far more than any store of silences an operator makes.
constexpr std::size_t kMaxQuietFileBytes = std::size_t{64} << 20;

}  // namespace

std::string silencesPathFor(const std::string& stateFilePath) { return stateFilePath + ".silences"; }

std::string encodeQuiet(const QuietStore& quiet, const CheckTable& table) {
  // The next id is saved by itself because it can't be worked out from the silences: the one with
  // the highest id may have been removed or have ended, and its id would be given out again.
  std::string out = "{\"nextId\":" + std::to_string(quiet.nextId()) + "}\n";
  for (const Silence& s : quiet.silences()) {
    out += "{\"id\":" + std::to_string(s.id);
    appendJsonText(out, "check", s.check);
    appendJsonNumber(out, "until", s.until);
    appendJsonText(out, "reason", s.reason);
    appendJsonText(out, "by", s.by);
    appendJsonNumber(out, "created", s.created);
    // Written only when true; the decoder reads a missing "actions" as false.
    if (s.actions) out += ",\"actions\":true";
    out += "}\n";
  }
  // Walking the table rather than the acknowledgements gives a stable order and leaves out those
  // whose check is no longer in the table.
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto it = quiet.acknowledgements().find(table.idAt(i));
    if (it == quiet.acknowledgements().end()) continue;
    const Acknowledgement& a = it->second;
    out += "{\"ack\":";
    // The table's present file name is preferred, since decodeQuiet looks the check up by it; the
    // name stored in the acknowledgement serves only when there is no policy at this index.
    appendJsonString(out, i < table.policies().size() ? table.policies()[i].file : a.file);
    appendJsonText(out, "check", a.check);
    appendJsonNumber(out, "status", a.status);
    appendJsonText(out, "reason", a.reason);
    appendJsonText(out, "by", a.by);
    appendJsonNumber(out, "created", a.created);
    // Left out when the acknowledgement has no end, and decoded as such.
    if (a.until) appendJsonNumber(out, "until", *a.until);
    out += "}\n";
  }
  return out;
}

std::optional<std::string> decodeQuiet(std::string_view text, QuietStore& quiet, const CheckTable& table,
                                       std::int64_t now) {
  // Both lists and the id are staged here, so an error in a later line leaves `quiet` as it was.
  std::vector<Silence> silences;
  std::vector<std::pair<CheckTable::Id, Acknowledgement>> acks;
  std::uint64_t nextId = 1;
  const auto entry = [&](const FlatObject& o) -> std::optional<std::string> {
    // Only an object holding nothing but "nextId" is the id line; with other fields beside it, the
    // line is judged as a silence or an acknowledgement.
    if (const std::optional<std::int64_t> n = o.numberOf("nextId"); n && o.fields.size() == 1) {
      if (*n < 1) return "nextId is not positive";
      nextId = static_cast<std::uint64_t>(*n);
    } else if (o.find("id")) {
      const auto id = o.numberOf("id");
      const auto check = o.textOf("check");
      const auto until = o.numberOf("until");
      const auto reason = o.textOf("reason");
      const auto by = o.textOf("by");
      const auto created = o.numberOf("created");
      if (!id || *id < 1 || !check || !until || !reason || !by || !created) return "not a silence";
      const FlatValue* actions = o.find("actions");
      if (actions && actions->kind != FlatValue::Kind::Bool) return "not a silence";
      // An ended silence is dropped only after its fields were checked, so a malformed one still
      // fails the file. With `now` at 1000, an end at 1000 is over and one at 1001 is kept.
      if (*until > now) {
        silences.push_back({static_cast<std::uint64_t>(*id), *check, *until, *reason, *by, *created,
                            actions && actions->boolean});
      }
    } else if (const auto file = o.textOf("ack")) {
      const auto check = o.textOf("check");
      const auto status = o.numberOf("status");
      const auto reason = o.textOf("reason");
      const auto by = o.textOf("by");
      const auto created = o.numberOf("created");
      const std::optional<std::int64_t> until = o.numberOf("until");
      if (!check || !status || !reason || !by || !created) return "not an acknowledgement";
      // The same limit as for silences, but an acknowledgement without "until" has no end and is
      // kept.
      if (until && *until <= now) return std::nullopt;
      // The first check with this file name takes the acknowledgement. When none matches, the line
      // still counts as good and adds nothing.
      for (std::size_t i = 0; i < table.size() && i < table.policies().size(); ++i) {
        if (table.policies()[i].file != *file) continue;
        acks.emplace_back(table.idAt(i), Acknowledgement{*check, *file, static_cast<std::int32_t>(*status), *reason,
                                                         *by, *created, until});
        break;
      }
    } else {
      return "neither a silence nor an acknowledgement";
    }
    return std::nullopt;
  };
  if (std::optional<std::string> wrong = eachFlatObjectLine(text, entry)) return wrong;
  // Reached only when every line was accepted. The store gets everything in one call, with nextId
  // 1 if no line gave it.
  quiet.restore(std::move(silences), std::move(acks), nextId);
  return std::nullopt;
}

std::optional<std::string> writeQuietFile(const QuietStore& quiet, const CheckTable& table, const std::string& path) {
  return saveReplacing(path, encodeQuiet(quiet, table), 0600);
}

// The caller passes `now` once, so all entries are judged against the same moment however long the
// load takes.
void runQuietLoadingStep(QuietStore& quiet, const CheckTable& table, const std::string& path, std::int64_t now) {
  runSideFileLoadingStep(path, kMaxQuietFileBytes, "silences",
                         [&](std::string_view text) { return decodeQuiet(text, quiet, table, now); });
}

}  // namespace korvo
