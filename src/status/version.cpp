// The version line of `--version` and the "/version" route.
#include "status/version.hpp"

#ifndef KORVO_VERSION
#define KORVO_VERSION "unknown"
#endif
#ifndef KORVO_BUILD_DATE
#define KORVO_BUILD_DATE "unknown"
#endif
#ifndef KORVO_COMMIT
#define KORVO_COMMIT "unknown"
#endif

namespace korvo {

std::string versionLine() {
  std::string s = "Korvo, version: ";
  s += KORVO_VERSION;
  s += ", build date: ";
  s += KORVO_BUILD_DATE;
  s += ", commit ID: ";
  s += KORVO_COMMIT;
  s += '\n';
  return s;
}

}  // namespace korvo
