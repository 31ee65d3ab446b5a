// The flat object reader: RFC 8259's grammar for one object whose values are scalars.
#include "core/flat_json.hpp"

#include <charconv>

#include "core/json.hpp"
#include "util/hex.hpp"
#include "util/utf8.hpp"

namespace korvo {

std::string quoted(std::string_view text) {
  std::string out;
  appendJsonString(out, text);
  return out;
}

namespace {

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  // Reads the whole text as one object and returns the first error, or nullopt. On an error `out`
  // may already hold the fields read so far; `parseFlatObject` clears them.
  std::optional<std::string> object(FlatObject& out) {
    skipSpace();
    if (!take('{')) return "expected a JSON object";
    skipSpace();
    if (take('}')) return end();
    for (;;) {
      skipSpace();
      // After a comma the loop comes back here, so a trailing comma as in {"a":1,} is refused too.
      if (peek() != '"') return "expected a field name in double quotes";
      std::string name;
      if (auto e = string(name)) return e;
      for (const auto& [seen, v] : out.fields)
        if (seen == name) return "field " + quoted(name) + " given twice";
      skipSpace();
      if (!take(':')) return "expected \":\" after field " + quoted(name);
      skipSpace();
      FlatValue value;
      if (auto e = scalar(value, name)) return e;
      out.fields.emplace_back(std::move(name), std::move(value));
      skipSpace();
      if (take(',')) continue;
      if (take('}')) return end();
      return "expected \",\" or \"}\" in the object";
    }
  }

 private:
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  bool take(char c) {
    // `peek` gives a zero byte at the end of the text, which a real zero byte in the input would
    // also give; the bounds test tells them apart.
    if (peek() != c || i_ >= s_.size()) return false;
    ++i_;
    return true;
  }
  void skipSpace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  // Moves on only when the whole word matches, so a failed try leaves the position for the next
  // one. What follows the word is not looked at here: in "truex" the x is refused by `object`,
  // which wants a comma or a brace.
  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }
  std::optional<std::string> end() {
    skipSpace();
    if (i_ != s_.size()) return "text after the JSON object";
    return std::nullopt;
  }

  std::optional<std::string> scalar(FlatValue& v, const std::string& name) {
    const char c = peek();
    if (c == '"') {
      v.kind = FlatValue::Kind::String;
      return string(v.text);
    }
    if (c == '{' || c == '[') return "field " + quoted(name) + " must not be an object or a list";
    if (literal("true") || literal("false")) {
      v.kind = FlatValue::Kind::Bool;
      // Both words end in e; four characters back from the end stands t in "true" but a in
      // "false".
      v.boolean = s_[i_ - 1] == 'e' && s_[i_ - 4] == 't';
      return std::nullopt;
    }
    // The kind is left at its default, Null.
    if (literal("null")) return std::nullopt;
    if (c == '-' || (c >= '0' && c <= '9')) {
      v.kind = FlatValue::Kind::Number;
      return number(v.text);
    }
    return "field " + quoted(name) + " has no valid JSON value";
  }

  // Checks the grammar only and keeps the number as written, so no precision is lost and no range
  // applies until `integer` is called.
  std::optional<std::string> number(std::string& out) {
    const std::size_t start = i_;
    auto digits = [&] {
      const std::size_t from = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      return i_ - from;
    };
    take('-');
    // A leading zero stands alone: in "01" the number ends after the 0, and `object` then refuses
    // the 1.
    if (peek() == '0') {
      ++i_;
    } else if (digits() == 0) {
      return "invalid number";
    }
    if (take('.') && digits() == 0) return "invalid number";
    if (peek() == 'e' || peek() == 'E') {
      ++i_;
      // At most one sign is taken; a second one fails the digit test below.
      if (!take('+')) take('-');
      if (digits() == 0) return "invalid number";
    }
    out.assign(s_.substr(start, i_ - start));
    return std::nullopt;
  }

  // Reads exactly four hex digits and moves past them. The caller has already consumed the u, so
  // the position is at most the size and the subtraction cannot wrap.
  std::optional<unsigned> hex4() {
    if (s_.size() - i_ < 4) return std::nullopt;
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      const int d = hex::digitValue(s_[i_++]);
      if (d < 0) return std::nullopt;
      v = v * 16 + static_cast<unsigned>(d);
    }
    return v;
  }

  std::optional<std::string> string(std::string& out) {
    ++i_;  // the opening quote
    for (;;) {
      if (i_ >= s_.size()) return "unterminated string";
      const char c = s_[i_];
      const auto b = static_cast<unsigned char>(c);
      if (c == '"') {
        ++i_;
        return std::nullopt;
      }
      if (b < 0x20) return "control character in a string";
      if (c != '\\') {
        // A whole multi-byte sequence is copied at once, so its later bytes are not looked at as
        // characters of their own.
        const std::size_t n = utf8::sequenceLength(s_.substr(i_));
        if (n == 0) return "invalid UTF-8 in a string";
        out.append(s_.substr(i_, n));
        i_ += n;
        continue;
      }
      ++i_;
      const char e = peek();
      // At the end of the text this steps one past it, which does no harm because the zero byte
      // from `peek` falls to the default case and returns.
      ++i_;
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          const std::optional<unsigned> hi = hex4();
          if (!hi) return "invalid \\u escape";
          char32_t cp = *hi;
          // A low half may only come second, so one met here has no partner.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return "unpaired surrogate in a string";
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (!literal("\\u")) return "unpaired surrogate in a string";
            const std::optional<unsigned> lo = hex4();
            if (!lo || *lo < 0xDC00 || *lo > 0xDFFF) return "unpaired surrogate in a string";
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
          }
          utf8::append(out, cp);
          break;
        }
        default:
          return "invalid escape in a string";
      }
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

std::optional<std::int64_t> FlatValue::integer() const {
  if (kind != Kind::Number) return std::nullopt;
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be used up: "1.0" and "1e3" stop early and give nullopt, as does a number
  // outside the 64-bit range.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// The pointer leads into `fields`, so it is good only while that vector is neither changed nor
// destroyed.
const FlatValue* FlatObject::find(std::string_view name) const {
  for (const auto& [n, v] : fields)
    if (n == name) return &v;
  return nullptr;
}

std::optional<std::string> FlatObject::textOf(std::string_view name) const {
  const FlatValue* v = find(name);
  if (!v || v->kind != FlatValue::Kind::String) return std::nullopt;
  return v->text;
}

std::optional<std::int64_t> FlatObject::numberOf(std::string_view name) const {
  const FlatValue* v = find(name);
  return v ? v->integer() : std::nullopt;
}

FlatParse parseFlatObject(std::string_view text) {
  FlatParse out;
  out.error = Reader(text).object(out.object);
  // A caller that overlooks the error finds no half-read fields.
  if (out.error) out.object = {};
  return out;
}

}  // namespace korvo
