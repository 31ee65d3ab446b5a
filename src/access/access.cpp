// Loading the allow list, then the users and the TLS context through the TLS
// and users module; any error keeps the service from starting.
#include "access/access.hpp"

#include "access/secure_load.hpp"
#include "util/secure_module.hpp"

namespace korvo {

namespace {

// Users and TLS need OpenSSL, which only the module brings in.
bool needsModule(const AccessSettings& s) {
  return !s.usersFile.empty() || !s.tlsCertFile.empty() || !s.tlsKeyFile.empty() || !s.tlsClientCAFile.empty();
}

const AccessModuleTable* accessModule(AccessLoad& out) {
  std::string error;
  auto entry = reinterpret_cast<const AccessModuleTable* (*)()>(secureModuleSymbol(kAccessModuleEntry, error));
  if (!entry) {
    out.error = error;
    return nullptr;
  }
  const AccessModuleTable* table = entry();
  if (table->version != kAccessModuleVersion || table->size < sizeof(AccessModuleTable)) {
    out.error = "the TLS and users module " + secureModulePath() + " was built for another daemon";
    return nullptr;
  }
  return table;
}

}  // namespace

AccessLoad loadAccess(const AccessSettings& s) {
  AccessLoad out;
  if (s.allow.empty() && s.usersFile.empty() && s.tlsCertFile.empty() && s.tlsKeyFile.empty() &&
      s.tlsClientCAFile.empty()) {
    return out;
  }
  auto access = std::make_shared<ServiceAccess>();
  if (!s.allow.empty()) {
    auto parsed = AllowList::parse(s.allow);
    if (auto* e = std::get_if<std::string>(&parsed)) {
      out.error = "allow: " + *e;
      return out;
    }
    access->allow = std::move(std::get<AllowList>(parsed));
  }
  if (needsModule(s)) {
    const AccessModuleTable* module = accessModule(out);
    if (!module || !module->loadUsersAndTls(s, *access, out)) return out;
  }
  out.access = std::move(access);
  return out;
}

}  // namespace korvo
