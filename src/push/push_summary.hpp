// The summary the daemon pushes: host, version, the worst status, the count
// of checks by status, and each check that is not OK. Pure: reads the table,
// never logs.
#pragma once

#include <string>
#include <string_view>

#include "core/check_table.hpp"

namespace korvo {

struct PushSummary {
  int worst = 0;     // 2, 1, 3 (UNKNOWN and any other status) or 0, in that order
  std::string body;  // the JSON object
};

// {"host":H,"version":V,"status":WORST,"counts":{"ok":N,"warning":N,
// "critical":N,"unknown":N},"checks":[{"name":..,"file":..,"status":S,
// "output":FIRST_LINE},...]} with the checks in table order; a status other
// than 0-3 counts as unknown.
PushSummary pushSummary(const CheckTable& table, std::string_view host, std::string_view version);

}  // namespace korvo
