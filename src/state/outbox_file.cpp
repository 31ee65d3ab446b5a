// The outbox beside the state file.
#include "state/outbox_file.hpp"

#include "state/state_file.hpp"
#include "util/log.hpp"
#include "util/regular_file.hpp"

namespace korvo {

std::string outboxFilePath(const std::string& stateFilePath) {
  if (stateFilePath.empty() || stateFilePath.back() == '/') return {};
  return stateFilePath + ".outbox";
}

std::optional<std::string> writeOutboxFile(const Outbox& outbox, const std::string& stateFilePath) {
  const std::string path = outboxFilePath(stateFilePath);
  // No path counts as success, so a caller sees an error only when a real save failed.
  if (path.empty()) return std::nullopt;
  return saveReplacing(path, outbox.encode(), 0600);
}

void loadOutboxFile(Outbox& outbox, const std::string& stateFilePath) {
  const std::string path = outboxFilePath(stateFilePath);
  // With the outbox off the saved file is neither read nor cleaned up after.
  if (path.empty() || !outbox.enabled()) return;
  // A refusal here ends the load before the file itself is opened.
  if (auto refused = removeSaveLeftovers(path)) {
    logLine("Unable to load the outbox, it starts empty: " + *refused);
    return;
  }
  std::string text;
  if (std::optional<FileReadError> err = readRegularFile(path, kMaxStateFileBytes, text)) {
    // Recognised by the error's wording, which must match readRegularFile's for a first start to
    // stay silent.
    if (err->text.find("no such file or directory") != std::string::npos) return;
    logLine("Unable to load the outbox, it starts empty: " + err->text);
    return;
  }
  outbox.decode(text);
  // The count is taken from the outbox after decoding, so an outbox that is still empty logs
  // nothing.
  if (outbox.size() > 0) logLine("Loaded " + std::to_string(outbox.size()) + " notifications from " + path);
}

}  // namespace korvo
