// A strict reader of one flat JSON object: strings, numbers, booleans and null as values, no
// nesting, no repeated name, well-formed UTF-8 only. What the control API takes in and the
// silences file holds, one object a line. Pure; never logs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvo {

struct FlatValue {
  enum class Kind { Null, Bool, Number, String };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;  // a string's decoded text, or a number as written

  // The number as a whole 64-bit integer, when it is one as written ("12", "-3", not "1.0").
  std::optional<std::int64_t> integer() const;
};

struct FlatObject {
  std::vector<std::pair<std::string, FlatValue>> fields;  // in the order written
  const FlatValue* find(std::string_view name) const;
  // The field's value when it is there and of that kind: a string, or a whole number.
  std::optional<std::string> textOf(std::string_view name) const;
  std::optional<std::int64_t> numberOf(std::string_view name) const;
};

// The object in `text` (white space around it allowed), or one line saying what is wrong
// ("expected a JSON object", "field \"a\" given twice", "invalid UTF-8 in a string", ...).
struct FlatParse {
  FlatObject object;
  std::optional<std::string> error;
};
FlatParse parseFlatObject(std::string_view text);

// `text` as a JSON string, quotes included: how error lines show outside text, so that a line
// feed in it never makes two lines.
std::string quoted(std::string_view text);

}  // namespace korvo
