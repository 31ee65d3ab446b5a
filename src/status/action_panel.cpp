// The page's account of actions.
#include "status/action_panel.hpp"

#include <ctime>

#include "status/html_escape.hpp"

namespace korvo {

namespace {

// Builds one HTML bar for each check that has an action and splices the bars into the page.
// dashboardReply calls actionPanel first, and withActionPanel only if that gave text. Nothing is
// kept between calls, so the bars follow the table as it stands.
constexpr std::string_view kMainMarker = "<main>\n";

// "2027-01-01 23:35:50 UTC"
std::string utcText(std::int64_t ms) {
  const std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm {};
  ::gmtime_r(&t, &tm);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return std::string(buf, n);
}

}  // namespace

std::optional<std::string> actionPanel(const CheckTable& table, std::int64_t nowMs) {
  std::string out;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const ActionPolicy& a = *table.policies()[i].actions;
    if (a.action.empty()) continue;
    std::string text = table.read(i).Name + ": ";
    if (a.latest) {
      text += "latest action " + utcText(a.latest->atMs) + ", exit " + std::to_string(a.latest->status);
    } else {
      text += "no action yet";
    }
    const std::int32_t left = actionsLeft(a, nowMs);
    // A negative count leaves the window text out and, as only exactly 0 sets `spent`, cannot show
    // GIVEN UP.
    if (left >= 0) {
      text += "; " + std::to_string(left) + " of " + std::to_string(a.limit) + " left in the window";
    }
    const bool spent = left == 0;
    const bool failed = a.latest && !a.latest->succeeded;
    out += R"(<div class="bar" role="status"><span class="badge )";
    // Spent outranks failed: with 0 left and a failed latest action, the badge reads GIVEN UP.
    out += spent ? "s-critical\">GIVEN UP" : failed ? "s-warning\">ACTION FAILED" : "s-ok\">ACTION";
    out += "</span><span>" + htmlEscape(text) + "</span></div>\n";
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::string withActionPanel(std::string_view page, std::string_view panel) {
  const std::size_t at = page.find(kMainMarker);
  if (at == std::string_view::npos) return std::string(page);
  // Cutting right after the marker puts the panel above an overload banner already in the page.
  const std::size_t cut = at + kMainMarker.size();
  std::string out(page.substr(0, cut));
  out.append(panel);
  out.append(page.substr(cut));
  return out;
}

}  // namespace korvo
