// The JSON form of check records: compact, fields in declaration order, and
// strings escaped the way existing clients and state files expect.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/check_table.hpp"

namespace korvo {

// Appends `text` as a JSON string (with quotes). HTML characters, U+2028 and
// U+2029 are escaped; each byte outside well-formed UTF-8 becomes \ufffd.
void appendJsonString(std::string& out, std::string_view text);

// The fields of an object being written onto `out`, one after another: `"name":` after a comma,
// unless `out` ends in the object's opening brace; the value follows it.
void appendJsonField(std::string& out, std::string_view name);
// A field and its value: a string, or a whole number.
void appendJsonText(std::string& out, std::string_view name, std::string_view value);
void appendJsonNumber(std::string& out, std::string_view name, std::int64_t value);

// Appends one record as a JSON object.
void appendJson(std::string& out, const config& record);

// The whole table as a JSON array; an empty table is `null`.
std::string encodeTable(const std::vector<config>& table);

// One record as a JSON object.
std::string encodeRecord(const config& record);

}  // namespace korvo
