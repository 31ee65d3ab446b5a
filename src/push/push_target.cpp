// Reading the push keys: the URL taken apart by hand, as the client's own
// endpoint is, since the daemon has no URL library; durations by the
// configuration's own parser.
#include "push/push_target.hpp"

#include <algorithm>
#include <cctype>

#include <boost/beast/core/detail/base64.hpp>

#include "cli/http_exchange.hpp"
#include "config/duration.hpp"
#include "config/url_authority.hpp"
#include "util/hex.hpp"

namespace korvo {

namespace {

constexpr std::string_view kStatusMark = "{status}";

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

std::string lowered(std::string_view text) {
  std::string out(text);
  // The cast matters: std::tolower is undefined for a negative char, which a non-ASCII byte can
  // be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "%41" as "A"; nullopt for a "%" without two hex digits.
std::optional<std::string> percentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must lie inside the text: "%4" has i + 2 == 2 == size and is refused, while
    // "%41" passes.
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hex::digitValue(text[i + 1]), lo = hex::digitValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    // Steps over the two digits; the loop's own ++i steps over the "%".
    i += 2;
  }
  return out;
}

// Accepts 0x21 to 0x7e, so blanks, control characters and non-ASCII bytes fail. Empty text passes,
// which readUrl needs for a URL without a path.
bool isVisibleAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

// The characters HTTP allows in a header name; an empty name is refused.
bool isToken(std::string_view name) {
  static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || kSpecials.find(c) != std::string_view::npos;
  });
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string basicOf(const std::string& user, const std::string& password) {
  namespace b64 = boost::beast::detail::base64;
  const std::string plain = user + ":" + password;
  // The buffer is sized for the padded encoding first, then cut to the count encode returns. User
  // "a" with password "b" gives "Basic YTpi".
  std::string encoded(b64::encoded_size(plain.size()), '\0');
  encoded.resize(b64::encode(encoded.data(), plain.data(), plain.size()));
  return "Basic " + encoded;
}

// The URL into the plan; the problem's text otherwise. The URL's text never
// appears in a problem: its userinfo or path may be a secret.
std::optional<std::string> readUrl(std::string_view url, PushPlan& plan) {
  const std::string scheme = lowered(url.substr(0, url.find("://")));
  if (url.find("://") == std::string_view::npos || (scheme != "http" && scheme != "https"))
    return "pushUrl is not an http:// or https:// URL";
  plan.endpoint.tls = scheme == "https";
  std::string_view rest = url.substr(url.find("://") + 3);
  // A fragment is never sent in an HTTP request, so it is dropped before the rest is split.
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  // npos is the largest size_t, so min picks whichever mark exists, or npos when neither does. A
  // "?" ends the authority too: "h?x=/a" splits into "h" and "?x=/a".
  const std::size_t end = std::min(rest.find('/'), rest.find('?'));
  std::string_view authority = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // The last "@" is the divider, so an unescaped "@" in the password stays in the userinfo.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view info = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    // Split at the first colon and before decoding, so a password may hold colons and an escaped
    // "%3A" never acts as the divider. Without a colon the password is empty.
    const std::size_t colon = info.find(':');
    const auto user = percentDecoded(info.substr(0, colon));
    const auto password = percentDecoded(colon == std::string_view::npos ? std::string_view() : info.substr(colon + 1));
    if (!user || !password) return "pushUrl: its user or password has a \"%\" without two hex digits";
    plan.authorization = basicOf(*user, *password);
  }
  AuthorityRead read = readAuthority(authority, plan.endpoint.tls);
  if (!read.value) return "pushUrl: " + read.problem;
  if (!isVisibleAscii(read.value->host)) return "pushUrl: bad host";
  plan.endpoint.host = std::move(read.value->host);
  plan.endpoint.port = std::move(read.value->port);
  // A blank or line break here would break up the request line the target is written into.
  if (!isVisibleAscii(target)) return "pushUrl: its path holds a blank or a control character";
  plan.target = target.empty() || target.starts_with('?') ? "/" + std::string(target) : std::string(target);
  // The mark counts only at the very end. "/p/{status}" is stored as "/p/", and targetFor(2) then
  // gives "/p/2".
  if (plan.target.ends_with(kStatusMark)) {
    plan.statusInPath = true;
    plan.target.resize(plan.target.size() - kStatusMark.size());
  }
  return std::nullopt;
}

// "Name: value, Name: value".
void readHeaders(std::string_view text, PushPlan& plan, std::vector<PushProblem>& problems) {
  // Kept in lower case because the name is lowercased before it is looked up here.
  static constexpr std::string_view kOwn[] = {"host", "content-length", "content-type", "transfer-encoding",
                                              "connection"};
  while (!text.empty()) {
    // Entries are split at every comma before anything else is read, so a header's value cannot
    // contain one.
    const std::size_t comma = text.find(',');
    const std::string_view entry = trimmed(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    // Empty entries, such as the one a doubled comma leaves, are no problem.
    if (entry.empty()) continue;
    const std::size_t colon = entry.find(':');
    const std::string_view name = trimmed(entry.substr(0, colon));
    const std::string_view value = colon == std::string_view::npos ? std::string_view() : trimmed(entry.substr(colon + 1));
    if (colon == std::string_view::npos || !isToken(name)) {
      problems.push_back({"pushHeaders", "pushHeaders: " + quoted(name) + " is not a \"Name: value\" entry", true});
    } else if (std::find(std::begin(kOwn), std::end(kOwn), lowered(name)) != std::end(kOwn)) {
      problems.push_back({"pushHeaders", "pushHeaders: " + std::string(name) + " is Korvo's own to set", true});
    } else if (!std::all_of(value.begin(), value.end(), [](char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); })) {
      problems.push_back({"pushHeaders", "pushHeaders: the value of " + std::string(name) + " holds a control character", true});
    } else {
      plan.headers.emplace_back(std::string(name), std::string(value));
    }
  }
}

// The largest unit that divides exactly, so nothing is rounded: 120000 ms is "2m", 90000 ms is
// "90s" and 1500 ms is "1500ms".
std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 60000 == 0) return std::to_string(d.count() / 60000) + "m";
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

}  // namespace

std::string PushPlan::receiver() const { return cli::authorityOf(endpoint); }

std::string PushPlan::targetFor(int worst) const {
  return statusInPath ? target + std::to_string(worst) : target;
}

PushPlanRead readPushPlan(const Settings& settings, std::chrono::milliseconds floor) {
  PushPlanRead out;
  // Without a URL the push is off: neither a plan nor a problem comes back, and the other push
  // keys are not looked at.
  if (settings.pushUrl.empty()) return out;
  PushPlan plan;
  plan.floor = floor;
  // An error does not end the reading, so the problems of the other keys are reported in the same
  // pass. The half-filled plan is never handed out.
  if (auto problem = readUrl(settings.pushUrl, plan)) out.problems.push_back({"pushUrl", *problem, true});
  readHeaders(settings.pushHeaders, plan, out.problems);
  plan.endpoint.caFile = settings.pushCAFile;

  if (!settings.pushInterval.empty()) {
    const std::optional<std::int64_t> ns = parseDurationNs(settings.pushInterval);
    if (!ns || *ns <= 0) {
      // The error flag stays false and plan.interval keeps its default of 300 s, the 5m the text
      // names.
      out.problems.push_back({"pushInterval", "pushInterval " + quoted(settings.pushInterval) +
                                                  " is not a positive duration; it becomes 5m"});
    } else if (std::chrono::nanoseconds(*ns) < floor) {
      out.problems.push_back({"pushInterval", "pushInterval " + quoted(settings.pushInterval) + " is below " +
                                                  durationText(floor) + "; it becomes " + durationText(floor)});
      plan.interval = floor;
    } else {
      // Cutting to whole milliseconds cannot bring the interval under the floor, which is itself a
      // whole number of milliseconds.
      plan.interval = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(*ns));
    }
  }
  // Has to follow the interval's final value, from which the default is taken: an interval of 50 s
  // gives 5 s. An unreadable pushJitter leaves this value in place.
  plan.jitter = plan.interval / 10;
  if (!settings.pushJitter.empty()) {
    const std::optional<std::int64_t> ns = parseDurationNs(settings.pushJitter);
    // Unlike the interval, 0 is accepted here and means no jitter.
    if (!ns || *ns < 0) {
      out.problems.push_back({"pushJitter", "pushJitter " + quoted(settings.pushJitter) +
                                                " is not a duration of 0 or more; it becomes 10% of pushInterval"});
    } else {
      plan.jitter = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(*ns));
    }
  }
  // Only errors withhold the plan; with warnings alone it is returned along with their texts.
  const bool usable = std::none_of(out.problems.begin(), out.problems.end(), [](const PushProblem& p) { return p.error; });
  if (usable) out.plan = std::move(plan);
  return out;
}

}  // namespace korvo
