// The control API as a pure function: the check table, the quiet store and one request in, the
// reply out. The status service routes `{apiPath}/...` here and has already decided, by its
// access rules, whether the requester may change anything; this code never suspends, logs or
// touches a file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/check_history.hpp"
#include "core/check_table.hpp"
#include "core/passive.hpp"
#include "core/silences.hpp"

namespace korvo {

// A request body the API reads whole; a longer one gets 413.
inline constexpr std::size_t kApiBodyLimit = 64 * 1024;

inline constexpr std::string_view kJsonType = "application/json";

// The longest silence when `[main] maxSilence` is not set.
inline constexpr std::string_view kDefaultMaxSilence = "7d";

// Seconds of a duration in the check files' interval grammar with days besides ("30m",
// "1h30m", "7d", "1d12h"), rounded down; nullopt when the text is none or is negative.
std::optional<std::int64_t> silenceDurationSec(std::string_view text);

// What the API serves, fixed at start-up (and by a reload).
struct ApiSettings {
  std::string path;  // apiPath as configured, e.g. "/api"
  std::int64_t maxSilenceSec = 7 * 86400;
  std::string maxSilenceText = std::string(kDefaultMaxSilence);
  std::size_t maxOutputBytes = 65536;  // a submitted result's output is cut there
};

// Who asks: whether the access rules let them change anything, and the name a silence or an
// acknowledgement they make is given (the user, or the client's address without users).
struct ApiRequester {
  bool mayAct = true;
  std::string by;
};

struct ApiRequest {
  std::string_view method;
  std::string_view path;  // below the API's path: "/checks", "/silences/3", ...
  std::string_view body;
  bool bodyTooLarge = false;
  std::int64_t now = 0;  // seconds since the epoch
};

struct ApiReply {
  unsigned status = 200;
  std::string body;  // JSON, ending in a line feed
  std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Type
};

// Whether `method` on `path` would change something: what the access rules ask of the user.
bool apiChanges(std::string_view method);

// With `history`, each check says since when it has had its status ("since") and
// `/checks/{name}/history` lists its events.
// With a `passive` store, passive checks take results and starts (`/checks/{name}/result`,
// `/checks/{name}/start`) into it, to be judged by the loop after the reply.
ApiReply apiReply(CheckTable& table, QuietStore& quiet, const ApiSettings& settings, const ApiRequester& who,
                  const ApiRequest& request, PassiveStore* passive = nullptr,
                  const CheckHistory* history = nullptr);

// Whether `path` (below the API's path) is where results of a check are submitted, and the check
// it names as the path writes it: what a per-check token may reach.
std::optional<std::string_view> submissionTarget(std::string_view method, std::string_view path);

// Whether `given` is the token `secret`, in a time that does not depend on where they differ.
// An empty secret is no token and matches nothing.
bool tokenMatches(std::string_view given, std::string_view secret);

// What a Bearer token may do on a submission route to the check that `name` names: submit
// (its own check's token), 403 (another check's), 401 (no check's).
enum class TokenVerdict { Allowed, OtherCheck, Unknown };
TokenVerdict judgeToken(const CheckTable& table, std::string_view name, std::string_view token);

// The check that `name` names, as the API looks it up, or nullopt when none or several.
std::optional<std::size_t> apiCheckIndex(const CheckTable& table, std::string_view name);


}  // namespace korvo
