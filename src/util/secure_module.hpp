// Where the TLS and users module is and how it is opened: the code that needs
// OpenSSL and libcrypt lives in a module of its own, opened the first time a
// key asks for TLS or users, so a daemon without them never maps those
// libraries. Its place is fixed when the daemon is built, beside the running
// executable; nothing from outside (no environment, no key) names it.
#pragma once

#include <string>

namespace korvo {

// The module's path: beside the executable when the module is there (a build
// tree), otherwise where the install puts it relative to the executable.
std::string secureModulePath();

// The address of `symbol` in the module, opened once and kept open for the
// life of the process. nullptr and `error` (the path and what the dynamic
// loader said) when the module cannot be loaded or lacks the symbol.
void* secureModuleSymbol(const char* symbol, std::string& error);

}  // namespace korvo
