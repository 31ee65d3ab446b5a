// The account of actions beside the state file.
#include "state/action_file.hpp"

#include <unordered_map>
#include <vector>

#include "core/check_action.hpp"
#include "state/state_file.hpp"
#include "util/log.hpp"
#include "util/regular_file.hpp"

namespace korvo {

namespace {

// A check holds at most its limit of times; this is ample for any file the daemon wrote.
constexpr std::size_t kMaxActionFileBytes = std::size_t{16} << 20;

bool anyAction(const CheckTable& table) {
  for (const CheckPolicy& p : table.policies()) {
    if (!p.actions->action.empty()) return true;
  }
  return false;
}

}  // namespace

// A path ending in "/" names a directory, so a suffix would make a stray file inside it; it is
// treated like an empty path. "run/state" gives "run/state.actions", while "run/" gives an empty
// string, which both functions below take as nothing to keep.
std::string actionFilePath(const std::string& stateFilePath) {
  if (stateFilePath.empty() || stateFilePath.back() == '/') return {};
  return stateFilePath + ".actions";
}

std::optional<std::string> writeActionFile(const CheckTable& table, const std::string& stateFilePath) {
  const std::string path = actionFilePath(stateFilePath);
  if (path.empty()) return std::nullopt;
  std::vector<ActionAccount> accounts;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const ActionPolicy& a = *table.policies()[i].actions;
    // A check without an action gets no entry, so an account saved for it earlier is gone after
    // this save.
    if (a.action.empty()) continue;
    accounts.push_back({table.read(i).Name, a.givenUp, a.takenMs});
  }
  return saveReplacing(path, encodeActionAccounts(accounts), 0600);
}

void loadActionFile(CheckTable& table, const std::string& stateFilePath) {
  const std::string path = actionFilePath(stateFilePath);
  if (path.empty() || !anyAction(table)) return;
  (void)removeSaveLeftovers(path);
  std::string text;
  if (std::optional<FileReadError> err = readRegularFile(path, kMaxActionFileBytes, text)) {
    // A missing file is told apart only by the wording of the error, so this text must stay in
    // step with what readRegularFile reports; otherwise each fresh start would log a failure.
    if (err->text.find("no such file or directory") != std::string::npos) return;
    logLine("Unable to load the account of actions, every count starts from zero: " + err->text);
    return;
  }
  // The last entry of a name wins, as for the state file.
  std::unordered_map<std::string, ActionAccount> byName;
  // std::move is only a cast here: the key is read from a.name before the assignment empties it.
  for (ActionAccount& a : decodeActionAccounts(text)) byName[a.name] = std::move(a);
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (table.policies()[i].actions->action.empty()) continue;
    const auto it = byName.find(table.read(i).Name);
    if (it == byName.end()) continue;
    ActionPolicy& a = table.editPolicy(i).actions.edit();
    // Copied, not moved: two checks may share a name, and both then get the same account.
    a.takenMs = it->second.takenMs;
    a.givenUp = it->second.givenUp;
  }
}

}  // namespace korvo
