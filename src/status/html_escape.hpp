// Text made safe to put into HTML, for the redirect's link and the status
// page's embedded status path. Pure.
#pragma once

#include <string>
#include <string_view>

namespace korvo {

// & < > " and ' as character references.
std::string htmlEscape(std::string_view s);

}  // namespace korvo
