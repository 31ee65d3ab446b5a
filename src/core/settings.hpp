// The start-up settings of the daemon configuration file's section `main`.
// Read at start-up and again on a reload; the check runs share one copy.
#pragma once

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
};

}  // namespace korvo
