// Start-up reading: the environment line, the daemon settings, the listing of
// the check definition directory and one check record per definition file.
// Reads files and logs the per-file lines; never exits the process.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api.hpp"
#include "config/ini.hpp"
#include "core/check_policy.hpp"
#include "core/check_table.hpp"
#include "core/record_fields.hpp"
#include "core/settings.hpp"
#include "util/result.hpp"

namespace korvo {

// "[NAME1 NAME2 ...]": each variable name once, in order of first appearance.
std::string environmentLine(const char* const* envp);

// The settings of section `main`, read in their fixed order (order matters
// because a read with default stores its default, which later references see).
Settings readSettings(ini::Document& doc);

inline constexpr std::chrono::nanoseconds kDefaultHeaderTimeout = std::chrono::seconds(30);

// `headerTimeout` as written: empty is the default; nothing when the text is
// not a positive duration.
std::optional<std::chrono::nanoseconds> parseHeaderTimeout(std::string_view text);

// The head and handshake deadline the service runs with: a text that is not a
// positive duration keeps the default (`--check-config` says so).
std::chrono::nanoseconds headerTimeoutOf(const Settings& settings);

// Why `maxSilence` cannot be used, as a whole line ending in what happens
// instead; nothing when it can (empty means the default, 7d).
std::optional<std::string> maxSilenceProblem(const std::string& text);

// The control API's settings from `[main]`: maxSilence, or 7d when it is
// unset or unusable.
ApiSettings apiSettingsOf(const Settings& settings);

// How a key of a check file's section [config] becomes a record field.
enum class ReadAs {
  Text,      // the expanded text; when empty, `whenEmpty`
  Hostname,  // the expanded text; when empty, the daemon's own HOSTNAME, stored as the key's value
  Interval,  // the duration's whole seconds, at least 5 (intervalFromText)
  Values,    // every value of the key, unexpanded (`notify` may be given several times)
};

struct RecordKey {
  std::string_view name;
  FieldMember field;
  ReadAs how;
  std::string_view whenEmpty = {};
};

// The record's keys in the order they are read: the order matters, because a read that stores a
// default (hostname) makes it visible to the references of the keys read after it.
inline constexpr RecordKey kRecordKeys[] = {
    {"name", &config::Name, ReadAs::Text},
    {"description", &config::Description, ReadAs::Text},
    {"plugin", &config::Plugin, ReadAs::Text},
    {"argument", &config::Argument, ReadAs::Text},
    {"hostname", &config::Hostname, ReadAs::Hostname},
    {"interval", &config::Interval, ReadAs::Interval},
    {"warningThreshold", &config::WarningThreshold, ReadAs::Text, "0"},
    {"criticalThreshold", &config::CriticalThreshold, ReadAs::Text, "0"},
    {"flowOperator", &config::FlowOperator, ReadAs::Text, "upwards"},
    {"notify", &config::Notify, ReadAs::Values},
};

// The record of one check definition document. `envHostname` is the daemon's
// own HOSTNAME (nullopt when unset).
config recordFromDocument(ini::Document& doc, const std::optional<std::string>& envHostname);

// The paths of every entry of `dirPath` (which already ends in "/") but "." and "..": dirPath +
// name, names in ascending byte order; entries that vanish before their lstat are left out.
Result<std::vector<std::string>> listCheckDirectory(const std::string& dirPath);

// A check definition is a few lines; a file over this is not one, and is left out rather than
// read into memory whole.
inline constexpr std::size_t kMaxCheckFileBytes = std::size_t{1} << 20;

// Loads each file in multi-value mode and appends its record to `table`,
// logging "Loaded config file: PATH" or "Failed to parse config file: ERR".
// A file that fails to load is left out; start-up goes on. Only regular files of at most
// kMaxCheckFileBytes are read: a FIFO or a device never holds start-up up. With `policies`,
// each record's policy is appended there too, at the same index.
void loadCheckFiles(const std::vector<std::string>& paths, std::vector<config>& table,
                    const std::optional<std::string>& envHostname,
                    std::vector<CheckPolicy>* policies = nullptr);

}  // namespace korvo
