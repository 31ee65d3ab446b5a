// UTF-8 decoding, white-space trimming and quoting for the configuration reader. Invalid bytes
// are never white space and never printable, so trimming stops at them and quoting escapes them.
#include "config/utf8_text.hpp"

namespace korvo::utf8 {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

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

void appendHex(std::string& out, char32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

}  // namespace

Rune decode(std::string_view text) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = b(0);
  if (b0 < 0x80) return {b0, 1};
  std::size_t size;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  char32_t value;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    size = 2;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    size = 3;
    value = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    size = 4;
    value = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {kReplacement, 1};
  }
  if (text.size() < size || b(1) < lo || b(1) > hi) return {kReplacement, 1};
  for (std::size_t i = 1; i < size; ++i) {
    if (!isContinuation(b(i))) return {kReplacement, 1};
    value = (value << 6) | (b(i) & 0x3F);
  }
  return {value, size};
}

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
      appendHex(out, static_cast<unsigned char>(bytes[0]), 2);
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
          appendHex(out, r.value, 2);
        } else if (r.value < 0x10000) {
          out += "\\u";
          appendHex(out, r.value, 4);
        } else {
          out += "\\U";
          appendHex(out, r.value, 8);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace korvo::utf8
