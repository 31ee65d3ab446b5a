// The two fields a check object of the control API carries for its labels
// and its latest run's performance data. Pure: writes text, never logs.
#pragma once

#include <string>

#include "core/check_policy.hpp"
#include "core/check_stats.hpp"

namespace korvo {

// Appends `"labels":{"NAME":"VALUE",...},"perfdata":[ITEM,...]` (no comma
// before or after), each ITEM
// `{"label":"/","value":N|null,"unit":"bytes","uom":"MB","warn":RANGE|null,
// "crit":RANGE|null,"min":N|null,"max":N|null}` with the numbers in base
// units and RANGE `{"low":N|null,"high":N|null,"inside":false}`. A check
// without labels or performance data gives `{}` and `[]`.
void appendLabelsAndPerfdata(std::string& out, const CheckPolicy& policy, const CheckStats& stats);

}  // namespace korvo
