// The status page's account of actions: for each check with an action, a line with its latest
// action and the actions its window has left, in the page's own bar and badge styles (so the
// page's Content-Security-Policy still holds). Never changes the page of a table without one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/check_table.hpp"

namespace korvo {

// The bars, one per check with an action, or nullopt when no check has one. `nowMs` is Unix
// time, for the window.
std::optional<std::string> actionPanel(const CheckTable& table, std::int64_t nowMs);

// `page` with `panel` at the top of its main part.
std::string withActionPanel(std::string_view page, std::string_view panel);

}  // namespace korvo
