// A single-pass JSON reader for the state file: validates RFC 8259 syntax and fills records as it
// goes. Syntax faults stop it at once; a value of the wrong kind is remembered and reported only
// after the whole text proved well formed, so the first such fault in file order is the one named.
#include "state/state_decoder.hpp"

#include <array>
#include <cstdint>
#include <variant>

#include "core/record_fields.hpp"
#include "util/hex.hpp"
#include "util/utf8.hpp"

namespace korvo {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8
constexpr std::string_view kUnexpectedEnd = "unexpected end of JSON input";

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Exact spelling first, then ASCII letters in any case; nullptr for a key no field bears.
const RecordField* matchField(std::string_view key) {
  for (const RecordField& f : kRecordFields)
    if (f.name == key) return &f;
  for (const RecordField& f : kRecordFields)
    if (equalsIgnoringAsciiCase(f.name, key)) return &f;
  return nullptr;
}

// Copying an all-empty record allocates nothing, unlike building one from `config`'s defaults.
const config& zeroRecord() {
  static const config zero = korvo::zeroRecord();
  return zero;
}

// Bytes that stand for themselves inside a string: ASCII other than controls, '"' and '\\'.
constexpr auto kPlainAscii = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

// A byte as it appears in an error text, quoted and printable, so the text stays on one line.
std::string quoteChar(char ch) {
  const unsigned char c = static_cast<unsigned char>(ch);
  switch (c) {
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\b': return "'\\b'";
    case '\f': return "'\\f'";
    default: break;
  }
  if (c >= 0x20 && c < 0x7F) return std::string("'") + ch + "'";
  std::string text = "'\\x";
  hex::append(text, c, 2);
  return text + "'";
}

enum class Kind { Object, Array, String, Number, Bool, Null, Invalid };

const char* kindName(Kind k) {
  switch (k) {
    case Kind::Object: return "object";
    case Kind::Array: return "array";
    case Kind::String: return "string";
    case Kind::Number: return "number";
    case Kind::Bool: return "bool";
    default: return "null";
  }
}

class Decoder {
 public:
  explicit Decoder(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  std::optional<std::string> run(std::vector<config>& out) {
    if (!topLevel(out)) return std::move(syntax_);
    return std::move(wrongKind_);
  }

 private:
  const char* p_;
  const char* end_;
  int depth_ = 0;
  std::optional<std::string> syntax_;
  std::optional<std::string> wrongKind_;
  std::string key_;  // reused for every object key, so keys cost no allocation after the first

  // ---- faults ----

  bool fail(std::string text) {
    syntax_ = std::move(text);
    return false;
  }

  // The fault at the current position: the end of the text, or the byte found there.
  bool unexpected(std::string_view context) {
    if (p_ == end_) return fail(std::string(kUnexpectedEnd));
    std::string text = "invalid character " + quoteChar(*p_) + " ";
    text.append(context);
    return fail(std::move(text));
  }

  void noteWrongKind(std::string_view what, std::string_view into) {
    if (wrongKind_) return;
    std::string text = "cannot unmarshal ";
    text.append(what).append(" into ").append(into);
    wrongKind_ = std::move(text);
  }

  bool enter() {
    if (++depth_ > kMaxStateNesting)
      return fail("exceeded maximum nesting depth of " + std::to_string(kMaxStateNesting));
    return true;
  }

  // ---- tokens ----

  void skipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  Kind peekKind() const {
    if (p_ == end_) return Kind::Invalid;
    switch (*p_) {
      case '{': return Kind::Object;
      case '[': return Kind::Array;
      case '"': return Kind::String;
      case 't':
      case 'f': return Kind::Bool;
      case 'n': return Kind::Null;
      case '-': return Kind::Number;
      default: return *p_ >= '0' && *p_ <= '9' ? Kind::Number : Kind::Invalid;
    }
  }

  bool literal(std::string_view word) {
    ++p_;  // the first letter decided the kind
    for (std::size_t i = 1; i < word.size(); ++i, ++p_) {
      if (p_ == end_) return fail(std::string(kUnexpectedEnd));
      if (*p_ != word[i]) {
        std::string context = "in literal ";
        context.append(word).append(" (expecting '").append(1, word[i]).append("')");
        return unexpected(context);
      }
    }
    return true;
  }

  bool isDigit() const { return p_ < end_ && *p_ >= '0' && *p_ <= '9'; }

  // Scans one number; `integral` tells whether it had neither fraction nor exponent.
  bool number(bool& integral) {
    integral = true;
    if (*p_ == '-') {
      ++p_;
      if (!isDigit()) return unexpected("in numeric literal");
    }
    if (*p_ == '0') {
      ++p_;
    } else {
      while (isDigit()) ++p_;
    }
    if (p_ < end_ && *p_ == '.') {
      integral = false;
      ++p_;
      if (!isDigit()) return unexpected("after decimal point in numeric literal");
      while (isDigit()) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!isDigit()) return unexpected("in exponent of numeric literal");
      while (isDigit()) ++p_;
    }
    return true;
  }

  // Reads a string (p_ on its opening quote) and appends its text to *out, or only validates it
  // when out is null. Bytes that are not UTF-8 become U+FFFD, one per byte.
  bool string(std::string* out) {
    ++p_;
    for (;;) {
      const char* run = p_;
      while (p_ < end_) {
        const unsigned char c = static_cast<unsigned char>(*p_);
        if (kPlainAscii[c]) {
          ++p_;
          continue;
        }
        if (c < 0x80) break;  // quote, backslash or control character
        const std::size_t n = utf8::sequenceLength({p_, static_cast<std::size_t>(end_ - p_)});
        if (n == 0) break;
        p_ += n;
      }
      if (out) out->append(run, p_);
      if (p_ == end_) return fail(std::string(kUnexpectedEnd));
      const unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return unexpected("in string literal");
      if (c != '\\') {  // a byte outside well-formed UTF-8
        if (out) out->append(kReplacement);
        ++p_;
        continue;
      }
      ++p_;
      if (!escape(out)) return false;
    }
  }

  // One escape, p_ just after the backslash.
  bool escape(std::string* out) {
    if (p_ == end_) return fail(std::string(kUnexpectedEnd));
    char plain = 0;
    switch (*p_) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': break;
      default: return unexpected("in string escape code");
    }
    ++p_;
    if (plain) {
      if (out) out->push_back(plain);
      return true;
    }
    for (int i = 0; i < 4; ++i) {
      if (p_ + i == end_) return fail(std::string(kUnexpectedEnd));
      if (hex::digitValue(p_[i]) < 0) {
        p_ += i;
        return unexpected("in \\u hexadecimal character escape");
      }
    }
    auto cp = static_cast<char32_t>(hex::parse(p_, 4));
    p_ += 4;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // Only a directly following \uDC00-\uDFFF completes the pair; anything else leaves the high
      // half alone, and what follows is read on its own.
      long low = -1;
      if (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') low = hex::parse(p_ + 2, 4);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
        p_ += 6;
      } else {
        cp = 0xFFFD;
      }
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (out) utf8::append(*out, cp);
    return true;
  }

  // ---- values without a destination (unknown keys, values of the wrong kind) ----

  bool skipValue() {
    switch (peekKind()) {
      case Kind::Object: return skipObject();
      case Kind::Array: return skipArray();
      case Kind::String: return string(nullptr);
      case Kind::Number: {
        bool integral;
        return number(integral);
      }
      case Kind::Bool: return literal(*p_ == 't' ? "true" : "false");
      case Kind::Null: return literal("null");
      default: return unexpected("looking for beginning of value");
    }
  }

  // Walks the members of an object (p_ on '{'), handing each to `member` with
  // p_ on the first byte of its value and, when `wantKeys`, its key in key_.
  template <bool wantKeys, typename Member>
  bool eachMember(Member&& member) {
    ++p_;
    if (!enter()) return false;
    skipSpace();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      --depth_;
      return true;
    }
    for (;;) {
      skipSpace();
      if (p_ == end_ || *p_ != '"') return unexpected("looking for beginning of object key string");
      if constexpr (wantKeys) key_.clear();
      if (!string(wantKeys ? &key_ : nullptr)) return false;
      skipSpace();
      if (p_ == end_ || *p_ != ':') return unexpected("after object key");
      ++p_;
      skipSpace();
      if (!member()) return false;
      skipSpace();
      if (p_ < end_ && *p_ == ',') {
        ++p_;
        continue;
      }
      if (p_ < end_ && *p_ == '}') break;
      return unexpected("after object key:value pair");
    }
    ++p_;
    --depth_;
    return true;
  }

  bool skipObject() {
    return eachMember<false>([this] { return skipValue(); });
  }

  // Walks the elements of an array (p_ on '['), handing each to `element` with p_ on its first byte.
  template <typename Element>
  bool eachElement(Element&& element) {
    ++p_;
    if (!enter()) return false;
    skipSpace();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      --depth_;
      return true;
    }
    for (;;) {
      skipSpace();
      if (!element()) return false;
      skipSpace();
      if (p_ < end_ && *p_ == ',') {
        ++p_;
        continue;
      }
      if (p_ < end_ && *p_ == ']') break;
      return unexpected("after array element");
    }
    ++p_;
    --depth_;
    return true;
  }

  bool skipArray() {
    return eachElement([this] { return skipValue(); });
  }

  // A value of the wrong kind: remember the first one, validate it and go on.
  bool wrongKind(Kind k, std::string_view into) {
    if (k == Kind::Invalid) return unexpected("looking for beginning of value");
    noteWrongKind(kindName(k), into);
    return skipValue();
  }

  // ---- the record structure ----

  bool topLevel(std::vector<config>& out) {
    skipSpace();
    const Kind k = peekKind();
    bool ok;
    if (k == Kind::Array) {
      ok = eachElement([&] { return recordElement(out); });
    } else if (k == Kind::Null) {
      ok = literal("null");
    } else {
      ok = wrongKind(k, "value of type []config");
    }
    if (!ok) return false;
    skipSpace();
    if (p_ != end_) return unexpected("after top-level value");
    return true;
  }

  bool recordElement(std::vector<config>& out) {
    const Kind k = peekKind();
    if (k == Kind::Object) {
      out.push_back(zeroRecord());
      return record(out.back());
    }
    if (k == Kind::Null) {
      out.push_back(zeroRecord());
      return literal("null");
    }
    return wrongKind(k, "array element of type config");
  }

  bool record(config& r) {
    return eachMember<true>([&] {
      const RecordField* field = matchField(key_);
      return field ? fieldValue(r, *field) : skipValue();
    });
  }

  // A null leaves the field as it stands (its zero value, or what an earlier duplicate key gave
  // it); only the list is emptied by a null.
  bool fieldValue(config& r, const RecordField& field) {
    return std::visit([&](auto member) { return fieldValue(r.*member, field.name); }, field.member);
  }

  bool fieldValue(std::string& text, std::string_view name) {
    const Kind k = peekKind();
    if (k == Kind::Null) return literal("null");
    if (k != Kind::String) return wrongKind(k, intoField(name, "string"));
    text.clear();
    return string(&text);
  }

  bool fieldValue(std::int32_t& value, std::string_view name) {
    const Kind k = peekKind();
    if (k == Kind::Null) return literal("null");
    if (k != Kind::Number) return wrongKind(k, intoField(name, "int32"));
    return integer(value, name);
  }

  bool fieldValue(std::vector<std::string>& list, std::string_view name) {
    const Kind k = peekKind();
    if (k != Kind::Null && k != Kind::Array) return wrongKind(k, intoField(name, "[]string"));
    list.clear();
    if (k == Kind::Null) return literal("null");
    return eachElement([&] {
      const Kind e = peekKind();
      if (e == Kind::String) {
        list.emplace_back();
        return string(&list.back());
      }
      if (e == Kind::Null) {
        list.emplace_back();
        return literal("null");
      }
      return wrongKind(e, intoField(name, "string"));
    });
  }

  static std::string intoField(std::string_view name, std::string_view type) {
    std::string text = "field ";
    text.append(name).append(" of type ").append(type);
    return text;
  }

  // Only a whole number without fraction or exponent within int32 fits; any other well-formed
  // number is a value of the wrong kind, not a syntax fault.
  bool integer(std::int32_t& dst, std::string_view name) {
    const char* start = p_;
    bool integral;
    if (!number(integral)) return false;
    const std::string_view token(start, static_cast<std::size_t>(p_ - start));
    const bool negative = token.front() == '-';
    const std::string_view digits = token.substr(negative ? 1 : 0);
    if (integral && digits.size() <= 10) {
      std::int64_t v = 0;
      for (char c : digits) v = v * 10 + (c - '0');
      if (negative) v = -v;
      if (v >= INT32_MIN && v <= INT32_MAX) {
        dst = static_cast<std::int32_t>(v);
        return true;
      }
    }
    // Name the number, but keep a hostile thousand-digit one from flooding the log line.
    std::string what = "number ";
    if (token.size() <= 40) {
      what.append(token);
    } else {
      what.append(token.substr(0, 40)).append("...");
    }
    noteWrongKind(what, intoField(name, "int32"));
    return true;
  }
};

}  // namespace

Result<std::vector<config>> decodeState(std::string_view text) {
  std::vector<config> records;
  if (std::optional<std::string> error = Decoder(text).run(records)) return Error(std::move(*error));
  return records;
}

}  // namespace korvo
