// Fuzzes the flat JSON object reader (the control API's request bodies, the silences file): any
// input reads or yields one line of error text, and whatever reads is written back and read
// again to the same fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/flat_json.hpp"
#include "core/json.hpp"
#include "util/utf8.hpp"

namespace {

bool wellFormed(std::string_view s) {
  while (!s.empty()) {
    const std::size_t n = korvo::utf8::sequenceLength(s);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

std::string encode(const korvo::FlatObject& o) {
  std::string out = "{";
  for (const auto& [name, v] : o.fields) {
    if (out.size() > 1) out.push_back(',');
    korvo::appendJsonString(out, name);
    out.push_back(':');
    switch (v.kind) {
      case korvo::FlatValue::Kind::Null: out += "null"; break;
      case korvo::FlatValue::Kind::Bool: out += v.boolean ? "true" : "false"; break;
      case korvo::FlatValue::Kind::Number: out += v.text; break;
      case korvo::FlatValue::Kind::String: korvo::appendJsonString(out, v.text); break;
    }
  }
  return out + "}";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const korvo::FlatParse parsed = korvo::parseFlatObject(text);
  if (parsed.error) {
    if (parsed.error->empty() || parsed.error->find('\n') != std::string::npos) std::abort();
    return 0;
  }
  for (const auto& [name, v] : parsed.object.fields) {
    if (!wellFormed(name) || !wellFormed(v.text)) std::abort();
  }
  const std::string saved = encode(parsed.object);
  const korvo::FlatParse again = korvo::parseFlatObject(saved);
  if (again.error || encode(again.object) != saved) std::abort();
  return 0;
}
