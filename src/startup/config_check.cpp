// The configuration check: the start-up reading steps, each outcome turned
// into a finding instead of a log line or a silent default.
#include "startup/config_check.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

#include "access/secure_load.hpp"
#include "config/duration.hpp"
#include "startup/outbox_keys.hpp"
#include "config/ini.hpp"
#include "config/list_text.hpp"
#include "core/check_table.hpp"
#include "push/push_target.hpp"
#include "startup/check_loader.hpp"
#include "startup/action_keys.hpp"
#include "startup/check_policy_reader.hpp"
#include "status/request_origin.hpp"
#include "util/regular_file.hpp"
#include "util/secure_module.hpp"
#include "util/sys_error.hpp"

namespace korvo {

namespace {

// Runs the start-up reading steps without starting the daemon and turns what they would adjust,
// ignore or refuse into findings. The flow is one pass: the daemon file is loaded and its keys
// judged, then each listed check file is, and last the dependencies between the checks that
// loaded. Findings go through one Checker into one report, in the order the steps run. The parsed
// documents decide what is wrong, while the raw bytes of each file serve to find the line a
// finding points at. An unloadable daemon file or an unlistable check directory ends the pass
// early with the findings made so far.
constexpr std::int64_t kNsPerSecond = 1'000'000'000;

// The line of the first "key =" (or "key :") in section `section` of a file's
// bytes, or 0. Good enough for pointing at a line: quoted key names and keys
// continued over several lines are not followed.
int keyLine(const std::string& bytes, std::string_view section, std::string_view key) {
  // Keys above the first header belong to the default section, so the scan starts there and not in
  // an empty section.
  std::string_view current = ini::Document::kDefaultSection;
  int line = 0;
  std::size_t pos = 0;
  while (pos <= bytes.size()) {
    ++line;
    std::size_t end = bytes.find('\n', pos);
    if (end == std::string::npos) end = bytes.size();
    std::string_view text(bytes.data() + pos, end - pos);
    const std::size_t first = text.find_first_not_of(" \t\r");
    if (first != std::string_view::npos) {
      text.remove_prefix(first);
      if (text.front() == '[') {
        // The last bracket on the line closes the header: for "[main]" close is 5 and the name is
        // the 4 characters after the opening one. A header line without a closing bracket leaves
        // the current section as it was.
        const std::size_t close = text.rfind(']');
        if (close != std::string_view::npos) current = text.substr(1, close - 1);
      } else if (current == section && text.substr(0, key.size()) == key) {
        std::string_view rest = text.substr(key.size());
        rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
        // The separator has to follow the name, blanks aside. Without this test a search for
        // "push" would stop at a line "pushUrl = x", because only the prefix was compared above.
        if (!rest.empty() && (rest.front() == '=' || rest.front() == ':')) return line;
      }
    }
    // The last line may lack a newline, in which case end was set to the size of the text. Leaving
    // here ends the scan after that line has been looked at.
    if (end == bytes.size()) break;
    pos = end + 1;
  }
  return 0;
}

std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

// Writes findings into a report it only refers to, so the report must outlive it. The methods that
// take both `bytes` and `doc` need the two to come from the same file, or the line numbers point
// at the wrong text.
class Checker {
 public:
  Checker(ConfigCheckReport& report) : report_(report) {}

  void add(const std::string& file, int line, bool error, std::string text) {
    report_.findings.push_back({file, line, error, std::move(text)});
  }

  // Keys of `section` that Korvo does not read, each with its nearest known key.
  void unknownKeys(const std::string& file, const std::string& bytes, ini::Document& doc,
                   std::string_view section, const std::vector<std::string_view>& known) {
    // A missing section yields no finding here. Names are compared exactly, so a key that differs
    // only in case counts as unknown and gets a suggestion when it is near enough.
    ini::Section* s = doc.findSection(section);
    if (s == nullptr) return;
    for (const std::string& name : s->keyNames()) {
      if (std::find(known.begin(), known.end(), name) != known.end()) continue;
      std::string text = "unknown key " + name + " in section [" + std::string(section) + "]";
      if (auto near = nearestKey(name, known)) text += ": did you mean " + std::string(*near) + "?";
      add(file, keyLine(bytes, section, name), true, std::move(text));
    }
  }

  // A duration key whose value start-up raises to 5 s or reads as none.
  void interval(const std::string& file, const std::string& bytes, ini::Document& doc, std::string_view key) {
    ini::Section* s = doc.findSection("config");
    ini::Key* k = s ? s->find(key) : nullptr;
    // An absent key and an empty value are both passed over silently; only a value that was really
    // given can be reported.
    if (k == nullptr) return;
    const std::string v = doc.text(*s, *k);
    if (v.empty()) return;
    const std::optional<std::int64_t> ns = parseDurationNs(v);
    const int line = keyLine(bytes, "config", key);
    if (!ns) {
      // Both branches are warnings, since start-up goes on with 5s. "abc" ends here, "4s" in the
      // branch below (4,000,000,000 ns against 5,000,000,000), and exactly "5s" in neither.
      add(file, line, false, std::string(key) + " " + quoted(v) + " is not a duration (such as 30s or 5m); it becomes 5s");
    } else if (*ns < 5 * kNsPerSecond) {
      add(file, line, false, std::string(key) + " " + quoted(v) + " is under 5s; it becomes 5s");
    }
  }

  // The policy keys the daemon ignores (and logs) when their value cannot be used; a key read
  // as an interval is reported by interval's rule, after the others.
  void policies(const std::string& file, const std::string& bytes, ini::Document& doc) {
    for (const PolicyFault& f : readPolicy(doc).faults) {
      const PolicyKey& key = *f.key;
      // An Interval key has an empty outcome text and is judged again in the loop below, so
      // letting it through here would report it twice, once with an unfinished sentence.
      if (key.value == PolicyValue::Interval) continue;
      // The error flag is true for a Command value alone; the other kinds are warnings because the
      // check still runs with the key's default.
      add(file, keyLine(bytes, "config", key.name), key.value == PolicyValue::Command,
          std::string(key.name) + " " + faultText(f) + "; " + std::string(key.outcome));
    }
    for (const PolicyKey& key : kPolicyKeys) {
      if (key.value == PolicyValue::Interval) interval(file, bytes, doc, key.name);
    }
  }

  // Judges a plugin or notifier entry by its first word, looked up in `dir`. With the entry "disk
  // -w 10" and the folder "/opt/p" the path tested is "/opt/p/disk"; an entry without blanks is
  // used whole. The arguments are not looked at.
  void command(const std::string& file, const std::string& bytes, std::string_view key, const std::string& dir,
               const std::string& entry) {
    const std::string word = entry.substr(0, entry.find_first_of(" \t"));
    const std::string path = dir + "/" + word;
    if (auto why = notExecutable(path)) {
      add(file, keyLine(bytes, "config", key), true, std::string(key) + " " + path + ": " + *why);
    }
  }

 private:
  ConfigCheckReport& report_;
};

}  // namespace

std::string formatFinding(const Finding& f) {
  std::string s = f.file;
  if (f.line > 0) s += ":" + std::to_string(f.line);
  s += f.error ? ": error: " : ": warning: ";
  s += f.text;
  return s;
}

std::size_t ConfigCheckReport::errors() const {
  return static_cast<std::size_t>(std::count_if(findings.begin(), findings.end(), [](const Finding& f) { return f.error; }));
}

// Each finding is either an error or a warning, so the warnings are what the errors leave over.
std::size_t ConfigCheckReport::warnings() const { return findings.size() - errors(); }

// Keeps one row of the distance table instead of all of it. Before round i, row[j] is the distance
// from the first i-1 bytes of `a` to the first j bytes of `b`, and the round overwrites it from
// left to right. For "prt" and "port" the row starts as 0 1 2 3 4 and ends with 1 in its last
// cell, for the one inserted letter.
std::size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // The old cell is the diagonal neighbour of the next column, so it has to be saved before
      // the line below overwrites it.
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::optional<std::string_view> nearestKey(std::string_view key, const std::vector<std::string_view>& known) {
  const std::size_t limit = std::max<std::size_t>(2, key.size() / 3);
  std::optional<std::string_view> best;
  // Starting one above the limit makes the single comparison below enforce both the limit and the
  // best so far. A key of 7 characters has the limit 2, one of 12 characters the limit 4. On a tie
  // the earlier known key wins.
  std::size_t bestDistance = limit + 1;
  for (std::string_view k : known) {
    const std::size_t d = editDistance(key, k);
    if (d < bestDistance) {
      best = k;
      bestDistance = d;
    }
  }
  return best;
}

// A key that start-up reads from section main has to be listed here too, or the check reports it
// as an unknown key, which is an error.
const std::vector<std::string_view>& knownMainKeys() {
  static const std::vector<std::string_view> keys{"configs",        "plugins",        "notifiers",
                                                  "stateFile",      "execTimeoutSec", "jsonStatusPath",
                                                  "address",        "port",           "maxConnections",
                                                  "maxOutputBytes", "dashboardPath",  "allow",
                                                  "usersFile",      "controlUsers",   "tlsCertFile",
                                                  "tlsKeyFile",     "tlsClientCAFile", "metricsPath",
                                                  "hostNames",      "headerTimeout",  "commandNice",
                                                  "apiPath",        "maxSilence",     "maxPerfdata",
                                                  "pushUrl",        "pushInterval",   "pushJitter",
                                                  "pushCAFile",     "pushHeaders",
                                                  "notifyRetryFor", "notifyRetryWait", "maxOutbox"};
  return keys;
}

const std::vector<std::string_view>& knownCheckKeys() {
  // Built once, on the first call, from the tables of record, policy and action keys. A key added
  // to one of these tables becomes known here without a further change.
  static const std::vector<std::string_view> keys = [] {
    std::vector<std::string_view> names;
    for (const RecordKey& key : kRecordKeys) names.push_back(key.name);
    for (const PolicyKey& key : kPolicyKeys) names.push_back(key.name);
    for (const PolicyKey& key : kActionKeys) names.push_back(key.name);
    return names;
  }();
  return keys;
}

ConfigCheckReport checkConfiguration(const std::string& configPath, const std::optional<std::string>& envHostname,
                                     const ListenProbe& probe) {
  ConfigCheckReport report;
  Checker check(report);

  // The daemon configuration file.
  std::string bytes;
  (void)readRegularFile(configPath, std::size_t{1} << 20, bytes);  // for line numbers only
  // This load decides whether the file is usable. The bytes read above play no part in that, which
  // is why the result of that read is dropped.
  ini::LoadResult loaded = ini::load(configPath, ini::Mode::Single);
  if (!loaded) {
    check.add(configPath, 0, true, "cannot be loaded: " + loaded.error().message());
    return report;
  }
  ini::Document& doc = *loaded;
  check.unknownKeys(configPath, bytes, doc, "main", knownMainKeys());
  if (ini::Section* main = doc.findSection("main")) {
    if (ini::Key* k = main->find("execTimeoutSec")) {
      const std::string v = doc.text(*main, *k);
      if (!v.empty() && !ini::parseInteger(v)) {
        check.add(configPath, keyLine(bytes, "main", "execTimeoutSec"), false,
                  "execTimeoutSec " + quoted(v) + " is not an integer; it becomes 10");
      }
    }
  }
  if (ini::Section* main = doc.findSection("main")) {
    if (ini::Key* k = main->find("commandNice")) {
      const std::string v = doc.text(*main, *k);
      const std::optional<std::int64_t> n = ini::parseInteger(v);
      // An empty value takes neither branch. "-3" and "abc" are reported here, "25" by the branch
      // below, and 0 to 19 pass.
      if (!v.empty() && (!n || *n < 0)) {
        check.add(configPath, keyLine(bytes, "main", "commandNice"), false,
                  "commandNice " + quoted(v) + " is not a whole number from 0 to 19; commands run at the daemon's priority");
      } else if (n && *n > 19) {
        check.add(configPath, keyLine(bytes, "main", "commandNice"), false,
                  "commandNice " + quoted(v) + " is above 19; it acts as 19");
      }
    }
  }
  const Settings settings = readSettings(doc);
  if (!parseHeaderTimeout(settings.headerTimeout)) {
    check.add(configPath, keyLine(bytes, "main", "headerTimeout"), false,
              "headerTimeout " + quoted(settings.headerTimeout) + " is not a positive duration; it becomes 30s");
  }
  if (auto problem = maxSilenceProblem(settings.maxSilence)) {
    check.add(configPath, keyLine(bytes, "main", "maxSilence"), false, *problem);
  }
  for (const PushProblem& p : readPushPlan(settings).problems) {
    check.add(configPath, keyLine(bytes, "main", p.key), p.error, p.text);
  }
  // The CA file is tested only when a push URL is set as well.
  if (!settings.pushUrl.empty() && !settings.pushCAFile.empty() && ::access(settings.pushCAFile.c_str(), R_OK) != 0) {
    check.add(configPath, keyLine(bytes, "main", "pushCAFile"), true,
              "pushCAFile " + settings.pushCAFile + ": " + sysErrorText(errno));
  }
  for (const OutboxProblem& p : outboxProblems(settings)) {
    check.add(configPath, keyLine(bytes, "main", p.key), false, p.text);
  }
  for (std::string_view entry : splitList(settings.hostNames)) {
    if (auto problem = hostNameProblem(entry)) {
      check.add(configPath, keyLine(bytes, "main", "hostNames"), false, "hostNames: " + *problem + "; it is left out");
    }
  }

  if (settings.stateFilePath.empty()) {
    check.add(configPath, 0, false, "stateFile is empty: no state is saved or restored");
  } else {
    const auto slash = settings.stateFilePath.rfind('/');
    // The slash stays in the folder, so "/state" gives "/" and not an empty path; a bare file name
    // gives the current directory. Creating a file in a folder takes both write and search
    // permission, hence the two flags below.
    const std::string folder = slash == std::string::npos ? "." : settings.stateFilePath.substr(0, slash + 1);
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
      check.add(configPath, keyLine(bytes, "main", "stateFile"), true,
                "stateFile " + settings.stateFilePath + ": folder " + folder + " cannot be written: " +
                    sysErrorText(errno));
    }
  }
  // Users and TLS are served by the TLS and users module: the daemon would keep
  // the service closed without it.
  for (const auto& [key, value] : {std::pair<const char*, const std::string&>{"usersFile", settings.usersFile},
                                   {"tlsCertFile", settings.tlsCertFile},
                                   {"tlsKeyFile", settings.tlsKeyFile},
                                   {"tlsClientCAFile", settings.tlsClientCAFile}}) {
    if (value.empty()) continue;
    std::string err;
    if (!secureModuleSymbol(kAccessModuleEntry, err)) {
      check.add(configPath, keyLine(bytes, "main", key), true, key + std::string(": the status service would not start: ") + err);
    }
    // The four keys need the same module, so the first one that is set settles the question and a
    // missing module is reported once.
    break;
  }
  ListenProbeResult listen;
  if (probe) {
    listen = probe(settings.address, settings.port);
    if (const auto& err = listen.error) {
      // A port in use is only a warning, because the check is often run beside a live daemon. The
      // decision hangs on the wording of the probe's error, so a change of that text would turn
      // the warning into an error.
      const bool inUse = err->find("address already in use") != std::string::npos;
      check.add(configPath, keyLine(bytes, "main", "port"), !inUse,
                *err + (inUse ? " (a running Korvo may hold it)" : ""));
    }
  }
  if (!settings.allow.empty()) {
    const int line = keyLine(bytes, "main", "allow");
    auto parsed = AllowList::parse(settings.allow);
    if (const auto* err = std::get_if<std::string>(&parsed)) {
      check.add(configPath, line, true, "allow: the status service would not start: " + *err);
    } else {
      // Without a listener to ask, only what holds for any address is told.
      for (std::string& w : std::get<AllowList>(parsed).unmatchable(listen.families.value_or(PeerFamilies::Both))) {
        check.add(configPath, line, false, std::move(w));
      }
    }
  }

  const Result<std::vector<std::string>> listing = listCheckDirectory(settings.configsDir + "/");
  if (!listing) {
    check.add(configPath, keyLine(bytes, "main", "configs"), true,
              "configs cannot be listed: " + listing.error().message());
    // Without a listing there are no check files to read, but the findings on the daemon file are
    // still returned.
    return report;
  }

  // Every check file.
  std::map<std::string, std::string> firstFileOfName;
  // Each loaded check's name, dependsOn, file and text, for the dependencies of the whole table.
  struct Loaded {
    std::string path, text;
  };
  std::vector<Loaded> loadedFiles;
  std::vector<std::string> names;
  std::vector<std::vector<std::string>> dependsOn;
  for (const std::string& path : *listing) {
    // Counted before parsing, so files that fail to load are part of the number.
    ++report.checkFiles;
    std::string text;
    (void)readRegularFile(path, kMaxCheckFileBytes, text);
    ini::LoadResult file = ini::loadRegularFile(path, ini::Mode::Multi, kMaxCheckFileBytes);
    if (!file) {
      check.add(path, 0, true, "cannot be parsed, the check is left out: " + file.error().message());
      // The skipped file adds nothing to the lists below, so its check is unknown when the
      // dependencies are resolved at the end.
      continue;
    }
    check.unknownKeys(path, text, *file, "config", knownCheckKeys());
    check.interval(path, text, *file, "interval");
    check.policies(path, text, *file);
    const config record = recordFromDocument(*file, envHostname);
    const CheckPolicy policy = readPolicy(*file).policy;
    if (auto exposed = tokenExposure(path, policy)) check.add(path, keyLine(text, "config", "token"), false, *exposed);
    // This only warns. The plugin is still looked up below, since the branch that skips it also
    // requires the plugin to be empty.
    if (policy.passive() && !record.Plugin.empty()) {
      check.add(path, keyLine(text, "config", "ttl"), false, "ttl is for checks without a plugin; the plugin runs");
    }
    if (policy.passive() && record.Plugin.empty()) {
      // Results come from outside: there is no plugin to run.
    } else if (record.Plugin.empty()) {
      check.add(path, 0, true, "no plugin: every run fails");
    } else {
      check.command(path, text, "plugin", settings.pluginsDir, record.Plugin);
    }
    for (const std::string& entry : record.Notify) {
      if (!entry.empty()) check.command(path, text, "notify", settings.notifiersDir, entry);
    }
    // The three lists grow together, one entry for each loaded file. The dependency faults at the
    // end find their file by index, so nothing may leave the loop body between these pushes.
    names.push_back(record.Name);
    dependsOn.push_back(readPolicy(*file).policy.extras->dependsOn);
    loadedFiles.push_back({path, text});
    // emplace keeps the entry already there, so a third file with the same name is also reported
    // against the first one.
    const auto [it, first] = firstFileOfName.emplace(record.Name, path);
    if (!first) {
      check.add(path, keyLine(text, "config", "name"), false,
                "check name " + quoted(record.Name) + " is also used by " + it->second);
    }
  }
  // Resolved after the loop because a check may depend on one whose file comes later in the
  // listing, and a cycle shows only across the whole table.
  for (const DependencyFault& f : resolveDependencies(names, dependsOn).faults) {
    const Loaded& l = loadedFiles[f.check];
    check.add(l.path, keyLine(l.text, "config", "dependsOn"), true,
              "dependsOn " + dependencyFaultText(f) + "; the check runs without it");
  }
  return report;
}

}  // namespace korvo
