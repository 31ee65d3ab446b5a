// The one door between the status service and its parts that need OpenSSL:
// TLS sessions (with the direct TLS write) and the users' check. The service
// asks securePartsFor only when access has TLS or users, and names nothing
// else of those parts, so they live apart from the plain path: in the TLS and
// users module (util/secure_module.hpp), reached through this table.
#pragma once

#include <cstdint>
#include <memory>

#include "status/service_state.hpp"
#include "status/user_check.hpp"

namespace korvo {

struct ServiceAccess;

struct SecureParts {
  std::unique_ptr<UserCheck> users;  // null when `access` has no users
  SessionStart startTls = nullptr;   // null when `access` has no TLS context
};

// The parts for `access`, which must outlive them. `access` was loaded by
// loadAccess, which opened the module for its users or TLS.
SecureParts securePartsFor(ServiceAccess& access);

struct StatusModuleTable {
  std::uint32_t version;  // kStatusModuleVersion
  std::uint32_t size;     // sizeof(StatusModuleTable) as the module was built
  SecureParts (*partsFor)(ServiceAccess& access);
};

// Moves on whenever what the daemon and the module share changes shape (the
// users' verdicts, the service's state), so a module from another build is
// refused rather than misread.
inline constexpr std::uint32_t kStatusModuleVersion = 3;
inline constexpr const char* kStatusModuleEntry = "korvo_secure_status_table";

// Defined in the module only.
extern "C" const StatusModuleTable* korvo_secure_status_table();

// The module's own parts, for the module's entry and for tests that link it directly.
SecureParts modulePartsFor(ServiceAccess& access);

}  // namespace korvo
