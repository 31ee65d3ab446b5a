// The daemon's side of the door to the TLS and users module: the status
// service's secure parts, asked of the module that loadAccess opened.
#include "status/secure_side.hpp"

#include <cstdlib>
#include <string>

#include "access/access.hpp"
#include "util/log.hpp"
#include "util/secure_module.hpp"

namespace korvo {

SecureParts securePartsFor(ServiceAccess& access) {
  // An allow list alone needs nothing of the module, which stays unopened.
  if (!access.users && !access.tls) return {};
  std::string error;
  auto entry = reinterpret_cast<const StatusModuleTable* (*)()>(secureModuleSymbol(kStatusModuleEntry, error));
  const StatusModuleTable* table = entry ? entry() : nullptr;
  if (!table || table->version != kStatusModuleVersion || table->size < sizeof(StatusModuleTable)) {
    // loadAccess opened this same module for the users or TLS that `access`
    // holds, so only a module of another build gets here. Serving without the
    // users' check would open what the keys close: stop instead.
    logLine("Status service: the TLS and users module does not fit this daemon" +
            (error.empty() ? std::string() : ": " + error));
    std::abort();
  }
  return table->partsFor(access);
}

}  // namespace korvo
