// The one door between the status service and its parts that need OpenSSL:
// TLS sessions (with the direct TLS write) and the users' check. The service
// asks securePartsFor only when access has TLS or users, and names nothing
// else of those parts, so they can live apart from the plain path.
#pragma once

#include <memory>

#include "status/service_state.hpp"
#include "status/user_check.hpp"

namespace korvo {

struct ServiceAccess;

struct SecureParts {
  std::unique_ptr<UserCheck> users;  // null when `access` has no users
  SessionStart startTls = nullptr;   // null when `access` has no TLS context
};

// The parts for `access`, which must outlive them.
SecureParts securePartsFor(ServiceAccess& access);

}  // namespace korvo
