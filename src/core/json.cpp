// JSON writer for check records. Never fails; never allocates more than the output.
#include "core/json.hpp"

#include <array>
#include <charconv>
#include <iterator>
#include <cstdint>

#include "core/record_fields.hpp"
#include "util/hex.hpp"
#include "util/utf8.hpp"

namespace korvo {
namespace {

// A byte written unchanged: printable ASCII (DEL included) other than the
// characters that JSON or HTML embedding needs escaped.
constexpr bool isPlainAscii(unsigned char b) {
  // Bytes from 0x80 up are left out because `appendJsonString` must check them as UTF-8 first.
  return b >= 0x20 && b < 0x80 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
}

void appendInt(std::string& out, std::int32_t v) {
  // The longest value, -2147483648, takes 11 characters, so the conversion cannot run out of room
  // and its error code needs no test.
  char buf[16];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// These overloads let `appendJson` write a member by its type alone; a record field of a new type
// needs one of its own here.
void appendValue(std::string& out, const std::string& text) { appendJsonString(out, text); }

void appendValue(std::string& out, std::int32_t v) { appendInt(out, v); }

void appendValue(std::string& out, const std::vector<std::string>& list) {
  out.push_back('[');
  for (std::size_t k = 0; k < list.size(); ++k) {
    if (k) out.push_back(',');
    appendJsonString(out, list[k]);
  }
  out.push_back(']');
}

// Each member's text up to its value, made once: "{\"Name\":" for the first, ",\"Plugin\":"...
struct MemberPrefix {
  // Four characters go around the name, so a name may have up to 28. The table is built at compile
  // time, where writing past the array is an error, so a longer name stops the build. There is no
  // closing zero byte; `size` gives the length.
  char text[32];
  std::size_t size;
};
constexpr auto kMemberPrefixes = [] {
  std::array<MemberPrefix, std::size(kRecordFields)> prefixes{};
  for (std::size_t i = 0; i < prefixes.size(); ++i) {
    MemberPrefix& p = prefixes[i];
    p.text[p.size++] = i == 0 ? '{' : ',';
    p.text[p.size++] = '"';
    // Names are copied without escaping, so they must hold nothing that JSON would need escaped.
    for (char c : kRecordFields[i].name) p.text[p.size++] = c;
    p.text[p.size++] = '"';
    p.text[p.size++] = ':';
  }
  return prefixes;
}();

}  // namespace

// Works in three steps: a run of plain bytes is copied whole, a single ASCII byte that needs it is
// escaped, and anything from 0x80 up is taken as one UTF-8 sequence. Each step moves `i` on by at
// least one byte, so the loop ends on any input.
void appendJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    // Most text is printable ASCII that needs no escape: copy such runs whole,
    // which keeps encoding a large table cheap enough for every status request.
    std::size_t run = i;
    while (run < text.size() && isPlainAscii(static_cast<unsigned char>(text[run]))) ++run;
    if (run > i) {
      out.append(text.data() + i, run - i);
      i = run;
      continue;
    }
    const unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '<': out.append("\\u003c"); break;
        case '>': out.append("\\u003e"); break;
        case '&': out.append("\\u0026"); break;
        default:
          if (b < 0x20) {
            out.append("\\u00");
            hex::append(out, b, 2);
          } else {
            out.push_back(static_cast<char>(b));
          }
      }
      ++i;
      continue;
    }
    const std::size_t len = utf8::sequenceLength(text.substr(i));
    if (len == 0) {
      // Only one byte is replaced and the next is examined afresh, so valid text right after a bad
      // byte is kept.
      out.append("\\ufffd");
      ++i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 / E2 80 A9.
    if (len == 3 && b == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8) {
      // The mask in the test drops the lowest bit, so A8 and A9 both pass it; the last byte then
      // picks the escape.
      out.append(static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  out.push_back('"');
}

void appendJsonField(std::string& out, std::string_view name) {
  // The comma is decided from the last byte of `out` alone, so the caller must write the opening
  // brace first and finish each value before the next field.
  if (!out.empty() && out.back() != '{') out.push_back(',');
  appendJsonString(out, name);
  out.push_back(':');
}

void appendJsonText(std::string& out, std::string_view name, std::string_view value) {
  appendJsonField(out, name);
  appendJsonString(out, value);
}

void appendJsonNumber(std::string& out, std::string_view name, std::int64_t value) {
  appendJsonField(out, name);
  out += std::to_string(value);
}

void appendJson(std::string& out, const config& r) {
  forEachField([&](const RecordField& field, auto member) {
    // The field's distance from the start of `kRecordFields` is its index, so `forEachField` must
    // hand over references into that array, not copies.
    const MemberPrefix& prefix = kMemberPrefixes[static_cast<std::size_t>(&field - kRecordFields)];
    out.append(prefix.text, prefix.size);
    appendValue(out, r.*member);
  });
  // The opening brace came with the first member's prefix.
  out.push_back('}');
}

std::string encodeRecord(const config& record) {
  std::string out;
  appendJson(out, record);
  return out;
}

std::string encodeTable(const std::vector<config>& table) {
  if (table.empty()) return "null";
  std::string out;
  // Only a guess to save reallocations; longer records still fit, as the string grows.
  out.reserve(table.size() * 320);
  out.push_back('[');
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (i) out.push_back(',');
    appendJson(out, table[i]);
  }
  out.push_back(']');
  return out;
}

}  // namespace korvo
