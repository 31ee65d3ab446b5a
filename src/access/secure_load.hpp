// Loading the users and the TLS context, the part of loadAccess that needs
// OpenSSL and libcrypt. It lives in the TLS and users module
// (util/secure_module.hpp); the daemon reaches it through this table, which
// the module's one entry for this folder returns.
#pragma once

#include <cstdint>

#include "access/access.hpp"

namespace korvo {

struct AccessModuleTable {
  std::uint32_t version;  // kAccessModuleVersion
  std::uint32_t size;     // sizeof(AccessModuleTable) as the module was built
  // Loads `s`'s users and TLS context into `access`; false with `out.error`
  // set when the service must not start. Notes go to `out.notes` either way.
  bool (*loadUsersAndTls)(const AccessSettings& s, ServiceAccess& access, AccessLoad& out);
};

inline constexpr std::uint32_t kAccessModuleVersion = 1;
inline constexpr const char* kAccessModuleEntry = "korvo_secure_access_table";

// Defined in the module only.
extern "C" const AccessModuleTable* korvo_secure_access_table();

// The module's own loading, for the module's entry and for tests that link it directly.
bool loadUsersAndTls(const AccessSettings& s, ServiceAccess& access, AccessLoad& out);

}  // namespace korvo
