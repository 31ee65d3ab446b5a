// Finding the HTTPS exchange in the TLS and users module: opened the first
// time an https:// URL needs it, never for plain HTTP.
#include "cli/tls_exchange.hpp"

#include <string>

#include "util/secure_module.hpp"

namespace korvo::cli {

const ClientModuleTable* clientModuleTable(std::string& error) {
  auto entry = reinterpret_cast<const ClientModuleTable* (*)()>(secureModuleSymbol(kClientModuleEntry, error));
  if (!entry) {
    error = "TLS: " + error;
    return nullptr;
  }
  const ClientModuleTable* table = entry();
  if (table->version != kClientModuleVersion || table->size < sizeof(ClientModuleTable)) {
    error = "the TLS and users module " + secureModulePath() + " was built for another program";
    return nullptr;
  }
  return table;
}

}  // namespace korvo::cli
