// The reload: start-up's reading steps, then one merge into the running table.
#include "startup/reload.hpp"

#include <memory>
#include <utility>
#include <vector>

#include "access/access.hpp"
#include "config/ini.hpp"
#include "startup/check_loader.hpp"
#include "startup/check_policy_reader.hpp"
#include "util/log.hpp"

namespace korvo {

namespace {

constexpr const char* kFailed = "Reload failed, keeping the running configuration: ";

void keepIfChanged(const char* key, std::string& running, const std::string& read) {
  if (running == read) return;
  logLine(std::string("Reload: ") + key + " changed from \"" + running + "\" to \"" + read +
          "\"; it takes effect at the next start");
}

// "2 (a, b)", or "0".
std::string namesPart(const std::vector<std::string>& names) {
  std::string s = std::to_string(names.size());
  if (names.empty()) return s;
  s += " (";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) s += ", ";
    s += names[i];
  }
  s += ")";
  return s;
}

bool hasAccessKeys(const Settings& s) {
  return !s.allow.empty() || !s.usersFile.empty() || !s.tlsCertFile.empty() || !s.tlsKeyFile.empty() ||
         !s.tlsClientCAFile.empty();
}

// "allow list, usersFile /etc/korvo/users, TLS certificate /etc/korvo/cert.pem".
std::string accessPart(const Settings& s) {
  if (!hasAccessKeys(s)) return "open to all over plain HTTP";
  std::string out;
  auto add = [&out](const std::string& part) { out += (out.empty() ? "" : ", ") + part; };
  if (!s.allow.empty()) add("allow list");
  if (!s.usersFile.empty()) add("usersFile " + s.usersFile);
  if (!s.tlsCertFile.empty()) add("TLS certificate " + s.tlsCertFile);
  return out;
}

}  // namespace

AccessSettings accessSettings(const Settings& s) {
  return {s.allow, s.usersFile, s.controlUsers, s.tlsCertFile, s.tlsKeyFile, s.tlsClientCAFile};
}

bool reloadConfiguration(const std::string& configPath, Daemon& daemon,
                         const std::optional<std::string>& envHostname, const AccessReplacer& replaceAccess) {
  logLine("Reloading configuration from " + configPath);
  ini::LoadResult daemonConfig = ini::load(configPath, ini::Mode::Single);
  if (!daemonConfig) {
    logLine(kFailed + ("Failed to load config file: " + daemonConfig.error().message()));
    return false;
  }
  const Settings read = readSettings(*daemonConfig);
  const Result<std::vector<std::string>> listing = listCheckDirectory(read.configsDir + "/");
  if (!listing) {
    logLine(kFailed + ("Failed to read directory contents: " + listing.error().message()));
    return false;
  }

  // Who may reach the running service: read again whole from the files as
  // they are now, as at start-up, so a removed user, a changed password and a
  // renewed certificate count from here on. Rules that cannot be loaded keep
  // the running ones, with everything else.
  AccessLoad access;
  if (replaceAccess) {
    access = loadAccess(accessSettings(read));
    for (const std::string& note : access.notes) logLine(note);
    if (access.error) {
      logLine(kFailed + *access.error);
      return false;
    }
  }

  std::vector<config> records;
  std::vector<CheckPolicy> policies;
  loadCheckFiles(*listing, records, envHostname, &policies);

  Settings running = *daemon.settings;

  // The listener and its routes, the state file and the request rules (the
  // host names, the head deadline) are set up once, with the service. Who may
  // connect (the allow list, the users, the TLS files) is set up with the
  // service too, and so waits for the next start when it never started.
  using Key = std::pair<const char*, std::string Settings::*>;
  static constexpr Key kRestartKeys[] = {
      {"address", &Settings::address},
      {"port", &Settings::port},
      {"jsonStatusPath", &Settings::jsonStatusPath},
      {"stateFile", &Settings::stateFilePath},
      {"dashboardPath", &Settings::dashboardPath},
      {"metricsPath", &Settings::metricsPath},
      {"apiPath", &Settings::apiPath},
      {"maxSilence", &Settings::maxSilence},
      {"notifyRetryFor", &Settings::notifyRetryFor},
      {"notifyRetryWait", &Settings::notifyRetryWait},
      {"maxOutbox", &Settings::maxOutbox},
      {"hostNames", &Settings::hostNames},
      {"headerTimeout", &Settings::headerTimeout},
      {"pushUrl", &Settings::pushUrl},
      {"pushInterval", &Settings::pushInterval},
      {"pushJitter", &Settings::pushJitter},
      {"pushCAFile", &Settings::pushCAFile},
      {"pushHeaders", &Settings::pushHeaders},
  };
  static constexpr Key kAccessKeys[] = {
      {"allow", &Settings::allow},
      {"usersFile", &Settings::usersFile},
      {"controlUsers", &Settings::controlUsers},
      {"tlsCertFile", &Settings::tlsCertFile},
      {"tlsKeyFile", &Settings::tlsKeyFile},
      {"tlsClientCAFile", &Settings::tlsClientCAFile},
  };
  for (const auto& [key, field] : kRestartKeys) keepIfChanged(key, running.*field, read.*field);
  const bool accessBefore = hasAccessKeys(running);
  for (const auto& [key, field] : kAccessKeys) {
    if (replaceAccess) {
      running.*field = read.*field;
    } else {
      keepIfChanged(key, running.*field, read.*field);
    }
  }
  // The connection cap shares the open-file limit out at start-up.
  if (running.maxConnections != read.maxConnections) {
    std::string now = std::to_string(running.maxConnections), then = std::to_string(read.maxConnections);
    keepIfChanged("maxConnections", now, then);
  }
  // The commands' priority is given to the launcher once, at start-up.
  if (running.commandNice != read.commandNice) {
    std::string now = std::to_string(running.commandNice), then = std::to_string(read.commandNice);
    keepIfChanged("commandNice", now, then);
  }
  running.maxOutputBytes = read.maxOutputBytes;
  running.maxPerfdata = read.maxPerfdata;
  running.configsDir = read.configsDir;
  running.pluginsDir = read.pluginsDir;
  running.notifiersDir = read.notifiersDir;
  running.execTimeoutSec = read.execTimeoutSec;

  daemon.settings = std::make_shared<const Settings>(std::move(running));

  CheckTable& table = daemon.configArray;
  const CheckTable::Changes changes = table.replace(std::move(records), std::move(policies));
  resolveTableDependencies(table);
  // A check that left drops its acknowledgement; silences name checks by text and stay.
  daemon.quiet.forgetChecksNotIn(table);
  // The check a held-back notification waited for may have left, or the dependsOn that named it:
  // the next pass looks again at what is held back, so that nothing waits for a check that is gone.
  daemon.quiet.recheck();
  daemon.history.forgetChecksNotIn(table);
  logLine("Reloaded configuration: " + std::to_string(table.size()) + " checks, added " +
          namesPart(changes.added) + ", removed " + namesPart(changes.removed) + ", changed " +
          namesPart(changes.changed) + ", unchanged " + std::to_string(changes.unchanged));
  if (replaceAccess) {
    replaceAccess(std::move(access.access));
    if (accessBefore || hasAccessKeys(read)) {
      logLine("Reloaded access: " + accessPart(read) +
              "; new connections and requests go by it, remembered credentials are forgotten");
    }
  }
  return true;
}

}  // namespace korvo
