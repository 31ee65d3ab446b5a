// The comparisons and copies that walk the record's field list.
#include "core/record_fields.hpp"

namespace korvo {

bool sameDefinition(const config& a, const config& b) {
  bool same = true;
  forEachField([&](const RecordField& field, auto member) {
    // Once one field differs, the later ones are still visited but no longer compared.
    if (field.role == FieldRole::Definition) same = same && a.*member == b.*member;
  });
  return same;
}

void copyRunValues(config& to, const config& from) {
  forEachField([&](const RecordField& field, auto member) {
    if (field.role == FieldRole::RunValue) to.*member = from.*member;
  });
}

config zeroRecord() {
  config r;
  // The member's type decides what {} gives: an empty string, 0 or an empty list, so Notify loses
  // its one empty entry.
  forEachField([&](const RecordField&, auto member) { r.*member = {}; });
  return r;
}

}  // namespace korvo
