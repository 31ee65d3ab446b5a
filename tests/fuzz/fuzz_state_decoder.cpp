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
  std::vector<korvo::config> records;
  if (auto err = korvo::decodeState(text, records)) {
    if (err->empty() || err->find('\n') != std::string::npos || !records.empty()) std::abort();
    return 0;
  }
  // Decoded strings are always valid UTF-8, so the written form must read back to the same
  // records and then be written byte for byte the same again.
  const std::string saved = korvo::encodeTable(records);
  std::vector<korvo::config> reloaded;
  if (korvo::decodeState(saved, reloaded)) std::abort();
  if (reloaded.size() != records.size()) std::abort();
  if (korvo::encodeTable(reloaded) != saved) std::abort();
  return 0;
}
