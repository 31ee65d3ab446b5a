// The start-up settings of the daemon configuration file's section `main`.
// Read at start-up and again on a reload; the check runs share one copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace korvo {

struct Settings {
  std::string configsDir;
  std::string pluginsDir;
  std::string notifiersDir;
  std::string stateFilePath;
  std::int32_t execTimeoutSec = 10;
  std::string jsonStatusPath = "/";
  std::string address;
  std::string port;
  // HTTP connections held at once; 0 derives it from the open-file limit.
  std::int32_t maxConnections = 0;
  // Bytes kept of each captured stream of a plugin run.
  std::size_t maxOutputBytes = 64 * 1024;
  // Performance data items kept of each run's output; the rest are dropped.
  std::size_t maxPerfdata = 64;
  // Nice levels below the daemon's own at which plugins and notifiers run;
  // 0: the daemon's own priority.
  std::int32_t commandNice = 0;
  std::string dashboardPath;  // empty: no status page
  std::string metricsPath;    // empty: no metrics route
  // Who may use the status service; all empty: everyone, over plain HTTP.
  std::string allow;
  std::string usersFile;
  std::string controlUsers;
  std::string tlsCertFile;
  std::string tlsKeyFile;
  std::string tlsClientCAFile;
  // Host names the service answers to besides IP literals, localhost and the
  // machine's own name (a list: commas or blanks).
  std::string hostNames;
  // How long a request's head, or a TLS handshake, may take: a duration as
  // written ("30s"); see headerTimeoutOf.
  std::string headerTimeout;
  // Where the control API is served (empty: nowhere), and the longest silence
  // it grants, as written ("7d"; empty: 7d).
  std::string apiPath;
  std::string maxSilence;
  // The outbound push, as written (empty pushUrl: no push); see push/push_target.
  std::string pushUrl;
  std::string pushInterval;
  std::string pushJitter;
  std::string pushCAFile;
  std::string pushHeaders;
  // How long a failed notification is tried again (empty: never), the first wait between
  // tries ("30s"), and how many the outbox keeps ("10000"), as written; see outboxLimitsOf.
  std::string notifyRetryFor;
  std::string notifyRetryWait;
  std::string maxOutbox;
};

}  // namespace korvo
