// Fuzzes the state decoder: any input decodes or yields one line of error text, and whatever
// decodes survives a save and a reload unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "state/state_decoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const korvo::Result<std::vector<korvo::config>> decoded = korvo::decodeState(text);
  if (!decoded) {
    const std::string err = decoded.error().message();
    if (err.empty() || err.find('\n') != std::string::npos) std::abort();
    return 0;
  }
  const std::vector<korvo::config>& records = *decoded;
  // Decoded strings are always valid UTF-8, so the written form must read back to the same
  // records and then be written byte for byte the same again.
  const std::string saved = korvo::encodeTable(records);
  const korvo::Result<std::vector<korvo::config>> again = korvo::decodeState(saved);
  if (!again) std::abort();
  const std::vector<korvo::config>& reloaded = *again;
  if (reloaded.size() != records.size()) std::abort();
  if (korvo::encodeTable(reloaded) != saved) std::abort();
  return 0;
}
