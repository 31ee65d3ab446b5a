// The reload against real files in a scratch directory, on a daemon owner of the test's own: which
// settings take effect, which wait for a restart (each logged), and that a failed reload leaves
// the table and the settings exactly as they were.
#include "startup/reload.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "access/access.hpp"
#include "config/ini.hpp"
#include "startup/check_loader.hpp"
#include "support/test_support.hpp"

namespace korvo {
namespace {

using testing::ScratchDir;
using testing::StderrCapture;
using testing::writeFile;
using Keys = std::map<std::string, std::string>;
using Lines = std::vector<std::string>;

// Every key a reload keeps until the next start (the access keys only while no
// service runs), with the value it is read with.
const Keys kRestartKeys = {
    {"address", "127.0.0.1"},   {"port", "8080"},
    {"jsonStatusPath", "/"},    {"stateFile", "/var/lib/korvo/state.json"},
    {"dashboardPath", "/ui"},   {"metricsPath", "/metrics"},
    {"allow", "10.0.0.0/8"},    {"usersFile", "/etc/korvo/users"},
    {"controlUsers", "admin"},  {"tlsCertFile", "/etc/korvo/cert.pem"},
    {"tlsKeyFile", "/etc/korvo/key.pem"}, {"tlsClientCAFile", "/etc/korvo/ca.pem"},
    {"hostNames", "monitor.example"},     {"headerTimeout", "30s"},
};

class Reload : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(dir / "checks");
    std::filesystem::create_directory(dir / "checks2");
    writeFile(dir / "checks/a.ini", "[config]\nname = a\nplugin = p\n");
    writeFile(dir / "checks2/b.ini", "[config]\nname = b\nplugin = p\n");
    Keys keys = kRestartKeys;
    keys["configs"] = dir / "checks";
    keys["plugins"] = "/plugins/old";
    keys["notifiers"] = "/notifiers/old";
    keys["execTimeoutSec"] = "10";
    keys["maxOutputBytes"] = "1000";
    keys["maxConnections"] = "50";
    keys["commandNice"] = "5";
    writeConfig(keys);
    ini::LoadResult loaded = ini::load(configPath(), ini::Mode::Single);
    ASSERT_TRUE(loaded) << loaded.error().message();
    owner = std::make_unique<Daemon>(readSettings(*loaded), DescriptorBudget{50, 300}, EnvironmentSnapshot{});
    StderrCapture quiet;
    ASSERT_TRUE(reloadConfiguration(configPath(), *owner, std::nullopt));
    written = keys;
  }

  std::string configPath() const { return dir / "config.ini"; }
  void writeConfig(const Keys& keys) {
    std::string text = "[main]\n";
    for (const auto& [key, value] : keys) text += key + " = " + value + "\n";
    writeFile(configPath(), text);
  }
  // The reload's own lines, without the per-file lines of the loader.
  Lines reload() {
    StderrCapture log;
    (void)reloadConfiguration(configPath(), *owner, std::nullopt);
    Lines out;
    for (const std::string& l : log.lines())
      if (l.rfind("Reload", 0) == 0) out.push_back(l);
    return out;
  }

  ScratchDir dir;
  std::unique_ptr<Daemon> owner;
  Keys written;
};

TEST_F(Reload, RestartKeysAreLoggedAndKeptWhileTheOthersTakeEffect) {
  const std::shared_ptr<const Settings> held = owner->settings;  // as a run under way holds them
  Keys changed = written;
  for (auto& [key, value] : changed) value += "-new";
  changed["configs"] = dir / "checks2";
  changed["execTimeoutSec"] = "20";
  changed["maxOutputBytes"] = "2000";
  changed["maxConnections"] = "60";
  changed["commandNice"] = "10";
  writeConfig(changed);

  Lines expected{"Reloading configuration from " + configPath()};
  // In the order the reload looks at them.
  for (const char* key : {"address", "port", "jsonStatusPath", "stateFile", "dashboardPath", "metricsPath",
                          "hostNames", "headerTimeout", "allow", "usersFile", "controlUsers", "tlsCertFile",
                          "tlsKeyFile", "tlsClientCAFile"}) {
    expected.push_back(std::string("Reload: ") + key + " changed from \"" + written.at(key) + "\" to \"" +
                       changed.at(key) + "\"; it takes effect at the next start");
  }
  expected.push_back("Reload: maxConnections changed from \"50\" to \"60\"; it takes effect at the next start");
  expected.push_back("Reload: commandNice changed from \"5\" to \"10\"; it takes effect at the next start");
  expected.push_back("Reloaded configuration: 1 checks, added 1 (b), removed 1 (a), changed 0, unchanged 0");
  EXPECT_EQ(reload(), expected);

  const Settings& now = *owner->settings;
  EXPECT_EQ(now.address, written.at("address"));
  EXPECT_EQ(now.port, written.at("port"));
  EXPECT_EQ(now.jsonStatusPath, written.at("jsonStatusPath"));
  EXPECT_EQ(now.stateFilePath, written.at("stateFile"));
  EXPECT_EQ(now.tlsClientCAFile, written.at("tlsClientCAFile"));
  EXPECT_EQ(now.maxConnections, 50);
  EXPECT_EQ(now.commandNice, 5);
  EXPECT_EQ(now.configsDir, dir / "checks2");
  EXPECT_EQ(now.pluginsDir, "/plugins/old-new");
  EXPECT_EQ(now.notifiersDir, "/notifiers/old-new");
  EXPECT_EQ(now.execTimeoutSec, 20);
  EXPECT_EQ(now.maxOutputBytes, 2000u);
  ASSERT_EQ(owner->configArray.size(), 1u);
  EXPECT_EQ(owner->configArray.read(0).Name, "b");

  // A run under way keeps the settings it started with: the reload made new ones.
  EXPECT_EQ(held->pluginsDir, "/plugins/old");
  EXPECT_EQ(held->execTimeoutSec, 10);
  EXPECT_EQ(held->configsDir, dir / "checks");
}

TEST_F(Reload, FailedReloadChangesNeitherTableNorSettings) {
  const std::string checks = dir / "checks";
  struct Case {
    std::string config;
    std::string line;
  };
  const Case cases[] = {
      {"[main", "Reload failed, keeping the running configuration: Failed to load config file: unclosed "
                  "section: [main"},
      {"[main]\nconfigs = " + dir / "missing" + "\nplugins = /elsewhere\n",
       "Reload failed, keeping the running configuration: Failed to read directory contents: open " +
           dir / "missing" + "/: no such file or directory"},
  };
  for (const Case& c : cases) {
    writeFile(configPath(), c.config);
    const std::shared_ptr<const Settings> before = owner->settings;
    const auto version = owner->configArray.version();
    StderrCapture log;
    EXPECT_FALSE(reloadConfiguration(configPath(), *owner, std::nullopt));
    EXPECT_EQ(log.lines(), (Lines{"Reloading configuration from " + configPath(), c.line}));
    EXPECT_EQ(owner->settings, before);
    EXPECT_EQ(owner->settings->pluginsDir, "/plugins/old");
    EXPECT_EQ(owner->configArray.version(), version);
    ASSERT_EQ(owner->configArray.size(), 1u);
    EXPECT_EQ(owner->configArray.read(0).Name, "a");
  }
}

// With a running service the access rules are loaded again and handed over;
// rules that cannot be loaded keep everything as it was. Only `allow` here:
// users and TLS need the module, which the black-box tests load.
TEST_F(Reload, RunningServiceTakesTheNewAccessRulesOrKeepsEverything) {
  std::vector<std::shared_ptr<ServiceAccess>> handed;
  const AccessReplacer replace = [&handed](std::shared_ptr<ServiceAccess> a) { handed.push_back(std::move(a)); };
  const std::string head = "[main]\nconfigs = " + dir / "checks2" + "\nport = 8080\n";

  writeFile(configPath(), head + "allow = 192.0.2.0/24\n");
  {
    StderrCapture log;
    ASSERT_TRUE(reloadConfiguration(configPath(), *owner, std::nullopt, replace));
    const Lines lines = log.lines();
    EXPECT_EQ(lines.back(), "Reloaded access: allow list; new connections and requests go by it, remembered "
                            "credentials are forgotten");
    for (const std::string& l : lines) EXPECT_EQ(l.find("takes effect at the next start\"; allow"), std::string::npos);
  }
  ASSERT_EQ(handed.size(), 1u);
  ASSERT_TRUE(handed[0] && handed[0]->allow);
  EXPECT_TRUE(handed[0]->allow->allows(boost::asio::ip::make_address("192.0.2.7")));
  EXPECT_FALSE(handed[0]->allow->allows(boost::asio::ip::make_address("10.0.0.1")));
  EXPECT_EQ(owner->settings->allow, "192.0.2.0/24");
  EXPECT_EQ(owner->settings->usersFile, "");

  // A bad allow list: nothing changes, and the line says why.
  writeFile(configPath(), "[main]\nconfigs = " + dir / "checks" + "\nallow = 10.0.0.0/99\n");
  const auto version = owner->configArray.version();
  {
    StderrCapture log;
    EXPECT_FALSE(reloadConfiguration(configPath(), *owner, std::nullopt, replace));
    ASSERT_FALSE(log.lines().empty());
    EXPECT_EQ(log.lines().back().rfind("Reload failed, keeping the running configuration: allow: ", 0), 0u)
        << log.lines().back();
  }
  EXPECT_EQ(handed.size(), 1u);
  EXPECT_EQ(owner->settings->allow, "192.0.2.0/24");
  EXPECT_EQ(owner->configArray.version(), version);
  EXPECT_EQ(owner->configArray.read(0).Name, "b");

  // No access key before or after: nothing more is logged, and the service is open to all.
  writeFile(configPath(), head);
  {
    StderrCapture log;
    ASSERT_TRUE(reloadConfiguration(configPath(), *owner, std::nullopt, replace));
    EXPECT_EQ(log.lines().back().rfind("Reloaded access: open to all over plain HTTP;", 0), 0u);
  }
  {
    StderrCapture log;
    ASSERT_TRUE(reloadConfiguration(configPath(), *owner, std::nullopt, replace));
    EXPECT_EQ(log.lines().back().rfind("Reloaded configuration: ", 0), 0u);
  }
  ASSERT_EQ(handed.size(), 3u);
  EXPECT_EQ(handed[1], nullptr);
  EXPECT_EQ(handed[2], nullptr);
}

}  // namespace
}  // namespace korvo
