// JSON writer for check records. Never fails; never allocates more than the output.
#include "core/json.hpp"

#include <charconv>
#include <cstdint>

namespace korvo {
namespace {

// Length of the well-formed UTF-8 sequence starting at s[i], or 0 when the byte
// there does not begin one (RFC 3629: no overlongs, no surrogates, <= U+10FFFF).
std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  const std::size_t left = s.size() - i;
  auto cont = [&](std::size_t k) { return k < s.size() && (byte(k) & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) return left >= 2 && cont(i + 1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 3) return 0;
    const unsigned char b1 = byte(i + 1);
    if (b0 == 0xE0 && b1 < 0xA0) return 0;
    if (b0 == 0xED && b1 > 0x9F) return 0;
    return cont(i + 1) && cont(i + 2) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4) return 0;
    const unsigned char b1 = byte(i + 1);
    if (b0 == 0xF0 && b1 < 0x90) return 0;
    if (b0 == 0xF4 && b1 > 0x8F) return 0;
    return cont(i + 1) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  }
  return 0;
}

// A byte written unchanged: printable ASCII (DEL included) other than the
// characters that JSON or HTML embedding needs escaped.
constexpr bool isPlainAscii(unsigned char b) {
  return b >= 0x20 && b < 0x80 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
}

void appendInt(std::string& out, std::int32_t v) {
  char buf[16];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void appendMember(std::string& out, std::string_view name, std::string_view text) {
  out.push_back('"');
  out.append(name);
  out.append("\":");
  appendJsonString(out, text);
}

void appendMember(std::string& out, std::string_view name, std::int32_t v) {
  out.push_back('"');
  out.append(name);
  out.append("\":");
  appendInt(out, v);
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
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
            out.push_back(hex[b >> 4]);
            out.push_back(hex[b & 0xF]);
          } else {
            out.push_back(static_cast<char>(b));
          }
      }
      ++i;
      continue;
    }
    const std::size_t len = utf8SequenceLength(text, i);
    if (len == 0) {
      out.append("\\ufffd");
      ++i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 / E2 80 A9.
    if (len == 3 && b == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8) {
      out.append(static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  out.push_back('"');
}

void appendJson(std::string& out, const config& r) {
  out.push_back('{');
  appendMember(out, "Name", r.Name);
  out.push_back(',');
  appendMember(out, "Plugin", r.Plugin);
  out.push_back(',');
  appendMember(out, "Argument", r.Argument);
  out.push_back(',');
  appendMember(out, "Interval", r.Interval);
  out.push_back(',');
  appendMember(out, "Description", r.Description);
  out.append(",\"Notify\":[");
  for (std::size_t k = 0; k < r.Notify.size(); ++k) {
    if (k) out.push_back(',');
    appendJsonString(out, r.Notify[k]);
  }
  out.append("],");
  appendMember(out, "Output", r.Output);
  out.push_back(',');
  appendMember(out, "Counter", r.Counter);
  out.push_back(',');
  appendMember(out, "Status", r.Status);
  out.push_back(',');
  appendMember(out, "CurrentStatus", r.CurrentStatus);
  out.push_back(',');
  appendMember(out, "WarningThreshold", r.WarningThreshold);
  out.push_back(',');
  appendMember(out, "CriticalThreshold", r.CriticalThreshold);
  out.push_back(',');
  appendMember(out, "FlowOperator", r.FlowOperator);
  out.push_back(',');
  appendMember(out, "Hostname", r.Hostname);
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
