// Where the daemon pushes its summary and how often: the `[main]` push keys
// read into a plan, or the problems with them. Pure: reads no file, never logs.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/endpoint.hpp"
#include "core/settings.hpp"

namespace korvo {

inline constexpr std::chrono::seconds kDefaultPushInterval{300};
// The shortest interval, and the shortest time between two pushes on changes.
inline constexpr std::chrono::seconds kPushFloor{10};

struct PushPlan {
  cli::Endpoint endpoint;  // host, port, tls and pushCAFile
  std::string target;      // path and query as written; without "{status}" when statusInPath
  bool statusInPath = false;
  std::string authorization;  // "Basic ..." from the URL's userinfo, or empty
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds interval = kDefaultPushInterval;
  std::chrono::milliseconds jitter = kDefaultPushInterval / 10;
  std::chrono::milliseconds floor = kPushFloor;

  // How the log names the receiver: never the userinfo, the path or the query,
  // which often hold the receiver's secret.
  std::string receiver() const;
  // The request's target for a worst status.
  std::string targetFor(int worst) const;
};

// A problem with one push key: the key, the whole line, and whether the push
// is then left out (an error) or goes on with a default (a warning).
struct PushProblem {
  std::string key;
  std::string text;
  bool error = false;
};

struct PushPlanRead {
  std::optional<PushPlan> plan;  // nothing without pushUrl, or with an error
  std::vector<PushProblem> problems;
};

// The plan from the settings. `floor` replaces kPushFloor (tests only; see
// KORVO_PUSH_FLOOR in main).
PushPlanRead readPushPlan(const Settings& settings, std::chrono::milliseconds floor = kPushFloor);

}  // namespace korvo
