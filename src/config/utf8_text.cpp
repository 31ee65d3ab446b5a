// UTF-8 decoding, white-space trimming and quoting for the configuration reader. Invalid bytes
// are never white space and never printable, so trimming stops at them and quoting escapes them.
#include "config/utf8_text.hpp"

#include "util/hex.hpp"

namespace korvo::utf8 {
namespace {

// White_Space: the ASCII blanks and controls 09-0D, U+0085, U+00A0 and the space separators
// and line/paragraph separators above Latin-1.
bool isSpace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

std::size_t leadingSpace(std::string_view text) {
  if (text.empty()) return 0;
  const Rune r = decode(text);
  return isSpace(r.value) ? r.size : 0;
}

std::size_t trailingSpace(std::string_view text) {
  // A white-space character ends the text exactly when its whole encoding is the text's
  // suffix: every such encoding is a lead byte followed only by continuation bytes.
  if (text.empty()) return 0;
  const auto last = static_cast<unsigned char>(text.back());
  if (last < 0x80) return isSpace(last) ? 1 : 0;
  for (std::size_t size = 2; size <= 3 && size <= text.size(); ++size) {
    const Rune r = decode(text.substr(text.size() - size));
    if (r.size == size) return isSpace(r.value) ? size : 0;
  }
  return 0;
}

std::string_view trimLeft(std::string_view text) {
  while (std::size_t n = leadingSpace(text)) text.remove_prefix(n);
  return text;
}

std::string_view trim(std::string_view text) {
  text = trimLeft(text);
  while (std::size_t n = trailingSpace(text)) text.remove_suffix(n);
  return text;
}

std::string quote(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    const Rune r = decode(text);
    const std::string_view bytes = text.substr(0, r.size);
    text.remove_prefix(r.size);
    if (r.size == 1 && r.value == kReplacement) {
      out += "\\x";
      hex::append(out, static_cast<unsigned char>(bytes[0]), 2);
      continue;
    }
    if (r.value == '"' || r.value == '\\') {
      out += '\\';
      out += bytes;
      continue;
    }
    if (isPrintable(r.value)) {
      out += bytes;
      continue;
    }
    switch (r.value) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (r.value < 0x20 || r.value == 0x7F) {
          out += "\\x";
          hex::append(out, r.value, 2);
        } else if (r.value < 0x10000) {
          out += "\\u";
          hex::append(out, r.value, 4);
        } else {
          out += "\\U";
          hex::append(out, r.value, 8);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace korvo::utf8
