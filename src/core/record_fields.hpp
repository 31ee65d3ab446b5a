// The one list of the check record's fields, in the order of its JSON form: the JSON writer, the
// state decoder, the reload's comparison of definitions and its carry-over of run values all walk
// it, so a field added to `config` is added here once and every one of them follows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/check_table.hpp"

namespace korvo {

// Definition: fixed by the check file. RunValue: left behind by the runs and carried over by a
// reload to the record that keeps the check's name.
enum class FieldRole { Definition, RunValue };

// The member a field is; the alternative's index is its JSON type (string, number, array).
using FieldMember =
    std::variant<std::string config::*, std::int32_t config::*, std::vector<std::string> config::*>;

struct RecordField {
  std::string_view name;  // the JSON member name, as in the struct
  FieldMember member;
  FieldRole role;
};

inline constexpr RecordField kRecordFields[] = {
    {"Name", &config::Name, FieldRole::Definition},
    {"Plugin", &config::Plugin, FieldRole::Definition},
    {"Argument", &config::Argument, FieldRole::Definition},
    {"Interval", &config::Interval, FieldRole::Definition},
    {"Description", &config::Description, FieldRole::Definition},
    {"Notify", &config::Notify, FieldRole::Definition},
    {"Output", &config::Output, FieldRole::RunValue},
    {"Counter", &config::Counter, FieldRole::RunValue},
    {"Status", &config::Status, FieldRole::RunValue},
    {"CurrentStatus", &config::CurrentStatus, FieldRole::RunValue},
    {"WarningThreshold", &config::WarningThreshold, FieldRole::Definition},
    {"CriticalThreshold", &config::CriticalThreshold, FieldRole::Definition},
    {"FlowOperator", &config::FlowOperator, FieldRole::Definition},
    {"Hostname", &config::Hostname, FieldRole::Definition},
};

namespace detail {
template <class F, std::size_t... I>
constexpr void forEachField(F& f, std::index_sequence<I...>) {
  (f(kRecordFields[I], std::get<kRecordFields[I].member.index()>(kRecordFields[I].member)), ...);
}
}  // namespace detail

// Calls f(field, member) for each field in table order, `member` being the typed member pointer.
// Unrolled at compile time: the JSON writer walks it for every record of every status reply, and
// so costs what the hand-written sequence of members did.
template <class F>
constexpr void forEachField(F&& f) {
  detail::forEachField(f, std::make_index_sequence<std::size(kRecordFields)>());
}

// Every Definition field of the two records is equal.
bool sameDefinition(const config& a, const config& b);

// Copies every RunValue field of `from` into `to`.
void copyRunValues(config& to, const config& from);

// The record with every field empty or 0 (what a JSON null stands for), unlike `config`'s
// defaults, which are the start values of a check.
config zeroRecord();

}  // namespace korvo
