// Builds the settings and the check table from the configuration files.
#include "startup/check_loader.hpp"

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <unordered_set>
#include <variant>

#include <dirent.h>
#include <sys/stat.h>

#include "config/duration.hpp"
#include "startup/check_policy_reader.hpp"
#include "util/log.hpp"

namespace korvo {

// Reads what the daemon needs at start-up: the names in its environment, the settings of `main`
// and the check files. Many settings are kept as text here, and small helpers such as
// headerTimeoutOf and apiSettingsOf turn them into values later, with a default for unusable text.
// For the checks, listCheckDirectory yields sorted paths and loadCheckFiles turns each into a
// record and, if asked, a policy at the same index. A file that does not parse adds neither, so
// the two vectors stay in step. In the environment line, an entry without "=" counts as a name
// whole, and a null `envp` gives "[]".
std::string environmentLine(const char* const* envp) {
  std::string line = "[";
  std::unordered_set<std::string_view> seen;
  bool first = true;
  for (const char* const* e = envp; e && *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    if (!seen.insert(name).second) continue;
    if (!first) line.push_back(' ');
    line.append(name);
    first = false;
  }
  line.push_back(']');
  return line;
}

Settings readSettings(ini::Document& doc) {
  Settings s;
  auto text = [&](std::string_view key) {
    ini::Section& main = doc.section("main");
    return doc.text(main, main.key(key));
  };
  s.configsDir = text("configs");
  s.pluginsDir = text("plugins");
  s.notifiersDir = text("notifiers");
  s.stateFilePath = text("stateFile");
  {
    ini::Section& main = doc.section("main");
    s.execTimeoutSec = doc.intOr(main, main.key("execTimeoutSec"), 10);
  }
  {
    ini::Section& main = doc.section("main");
    s.jsonStatusPath = doc.textOr(main, main.key("jsonStatusPath"), "/");
  }
  s.address = text("address");
  s.port = text("port");
  {
    // Limits: a missing, empty or non-positive value keeps the default.
    ini::Section& main = doc.section("main");
    s.maxConnections = std::max(0, doc.intOr(main, main.key("maxConnections"), 0));
    // The fallback 0 stands for "not given". The test for a positive number also comes before the
    // cast, since -1 as a std::size_t would be an enormous limit.
    const std::int32_t maxOutput = doc.intOr(main, main.key("maxOutputBytes"), 0);
    if (maxOutput > 0) s.maxOutputBytes = static_cast<std::size_t>(maxOutput);
    const std::int32_t maxPerfdata = doc.intOr(main, main.key("maxPerfdata"), 0);
    if (maxPerfdata > 0) s.maxPerfdata = static_cast<std::size_t>(maxPerfdata);
    // A negative level becomes 0: -5 is stored as 0, 10 stays 10.
    s.commandNice = std::max(0, doc.intOr(main, main.key("commandNice"), 0));
  }
  s.dashboardPath = text("dashboardPath");
  s.metricsPath = text("metricsPath");
  s.allow = text("allow");
  s.usersFile = text("usersFile");
  s.controlUsers = text("controlUsers");
  s.tlsCertFile = text("tlsCertFile");
  s.tlsKeyFile = text("tlsKeyFile");
  s.tlsClientCAFile = text("tlsClientCAFile");
  s.hostNames = text("hostNames");
  s.headerTimeout = text("headerTimeout");
  s.apiPath = text("apiPath");
  s.maxSilence = text("maxSilence");
  s.pushUrl = text("pushUrl");
  s.pushInterval = text("pushInterval");
  s.pushJitter = text("pushJitter");
  s.pushCAFile = text("pushCAFile");
  s.pushHeaders = text("pushHeaders");
  s.notifyRetryFor = text("notifyRetryFor");
  s.notifyRetryWait = text("notifyRetryWait");
  s.maxOutbox = text("maxOutbox");
  return s;
}

// Empty and unusable texts give different results, the default and nullopt, so a caller can report
// the second. Zero counts as unusable.
std::optional<std::chrono::nanoseconds> parseHeaderTimeout(std::string_view text) {
  if (text.empty()) return kDefaultHeaderTimeout;
  const std::optional<std::int64_t> ns = parseDurationNs(text);
  if (!ns || *ns <= 0) return std::nullopt;
  return std::chrono::nanoseconds(*ns);
}

// Also serves apiSettingsOf as the test of whether the text can be used, so the message and the
// value in force follow one rule.
std::optional<std::string> maxSilenceProblem(const std::string& text) {
  if (text.empty()) return std::nullopt;
  const std::optional<std::int64_t> sec = silenceDurationSec(text);
  if (!sec || *sec < 1) return "maxSilence \"" + text + "\" is not a duration of 1s or more; it becomes 7d";
  return std::nullopt;
}

ApiSettings apiSettingsOf(const Settings& settings) {
  ApiSettings api;
  api.path = settings.apiPath;
  api.maxOutputBytes = settings.maxOutputBytes;
  // When the text is empty or unusable, both silence fields keep the initial values of
  // ApiSettings. The dereference below relies on this test: for a non-empty text, no problem means
  // that silenceDurationSec gave a value of at least 1.
  if (!settings.maxSilence.empty() && !maxSilenceProblem(settings.maxSilence)) {
    api.maxSilenceSec = *silenceDurationSec(settings.maxSilence);
    api.maxSilenceText = settings.maxSilence;
  }
  return api;
}

std::chrono::nanoseconds headerTimeoutOf(const Settings& settings) {
  // An unusable text ends up with the same 30 s as an empty one.
  return parseHeaderTimeout(settings.headerTimeout).value_or(kDefaultHeaderTimeout);
}

// Driven by kRecordKeys: `how` picks the reading and `field` the member to fill. The two must
// agree in type, since std::get throws std::bad_variant_access when, say, an Interval entry names
// a string member.
config recordFromDocument(ini::Document& doc, const std::optional<std::string>& envHostname) {
  config r;
  ini::Section& s = doc.section("config");
  for (const RecordKey& key : kRecordKeys) {
    ini::Key& k = s.key(key.name);
    switch (key.how) {
      case ReadAs::Text: {
        std::string v = doc.text(s, k);
        r.*std::get<std::string config::*>(key.field) = v.empty() ? std::string(key.whenEmpty) : std::move(v);
        break;
      }
      case ReadAs::Hostname:
        r.*std::get<std::string config::*>(key.field) = doc.textOr(s, k, envHostname.value_or(""));
        break;
      case ReadAs::Interval:
        r.*std::get<std::int32_t config::*>(key.field) = intervalFromText(doc.text(s, k));
        break;
      case ReadAs::Values:
        r.*std::get<std::vector<std::string> config::*>(key.field) = k.allValues();
        break;
    }
  }
  return r;
}

Result<std::vector<std::string>> listCheckDirectory(const std::string& dirPath) {
  DIR* dir = ::opendir(dirPath.c_str());
  if (!dir) return Error("open", dirPath, errno);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error. Only errno tells them apart, so it has
    // to be cleared before each call.
    errno = 0;
    dirent* ent = ::readdir(dir);
    if (!ent) {
      if (errno != 0) {
        // Built before closedir, which may overwrite errno.
        Error error("readdirent", dirPath, errno);
        ::closedir(dir);
        return error;
      }
      break;
    }
    std::string_view name(ent->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());  // std::string compares bytes as unsigned char

  std::vector<std::string> paths;
  paths.reserve(names.size());
  for (const std::string& name : names) {
    // Plain concatenation, hence the slash that `dirPath` must end in: "checks/" and "disk" give
    // "checks/disk".
    std::string path = dirPath + name;
    struct stat st;
    // lstat does not follow links, so a link whose target is gone stays in the list and is left
    // for the loading step to judge. A failure other than ENOENT gives up the whole listing.
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;  // removed while we were listing
      return Error("lstat", path, errno);
    }
    paths.push_back(std::move(path));
  }
  return paths;
}

void loadCheckFiles(const std::vector<std::string>& paths, std::vector<config>& table,
                    const std::optional<std::string>& envHostname, std::vector<CheckPolicy>* policies) {
  // `table` may already hold records; new ones go after them, which is why the policy index below
  // comes from the table's size and not from the position in `paths`.
  table.reserve(table.size() + paths.size());
  for (const std::string& path : paths) {
    ini::LoadResult loaded = ini::loadRegularFile(path, ini::Mode::Multi, kMaxCheckFileBytes);
    if (!loaded) {
      logLine("Failed to parse config file: " + loaded.error().message());
      continue;
    }
    logLine("Loaded config file: " + path);
    // Must precede the policy step, which uses the new record's index and its name for log lines.
    table.push_back(recordFromDocument(*loaded, envHostname));
    if (policies) {
      CheckPolicy& policy = policyAt(*policies, table.size() - 1);
      policy = policyFromDocument(*loaded, table.back().Name);
      // Set after the assignment above, which replaces the whole policy. Without a slash, rfind
      // gives npos, npos + 1 wraps to 0, and the path is kept whole.
      policy.file = path.substr(path.rfind('/') + 1);
      // Needs both halves of the file: the ttl is in the policy, the plugin in the record. The
      // plugin wins, and clearing the ttl makes the stored policy agree with the logged line.
      if (policy.passive() && !table.back().Plugin.empty()) {
        logLine("Check " + table.back().Name + ": ttl is for checks without a plugin; the plugin runs");
        policy.extras.edit().ttlNs = 0;
      }
      // A warning only: the check stays loaded and keeps its token.
      if (auto exposed = tokenExposure(path, policy)) logLine("Check " + table.back().Name + ": " + path + " " + *exposed);
    }
  }
}

}  // namespace korvo
