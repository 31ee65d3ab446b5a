// The HTTPS exchange. It needs OpenSSL, so it lives in the TLS and users
// module (util/secure_module.hpp), like the daemon's own TLS: a client of a
// plain daemon never maps libssl. The client reaches it through this table.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "cli/http_exchange.hpp"

namespace korvo::cli {

struct ClientModuleTable {
  std::uint32_t version;  // kClientModuleVersion
  std::uint32_t size;     // sizeof(ClientModuleTable) as the module was built
  Exchange (*tlsExchange)(const Endpoint& e, const HttpRequest& req, std::chrono::milliseconds limit);
  // The same exchange awaited on the caller's loop (the daemon's push);
  // `e` and `req` must outlive it.
  boost::asio::awaitable<Exchange> (*tlsExchangeOnLoop)(const Endpoint& e, const HttpRequest& req,
                                                        std::chrono::milliseconds limit);
};

inline constexpr std::uint32_t kClientModuleVersion = 2;
inline constexpr const char* kClientModuleEntry = "korvo_secure_client_table";

// The module's table, opened on the first call; nullptr with the one line of
// why when the module cannot be loaded or is of another build. Defined in the
// program, not the module.
const ClientModuleTable* clientModuleTable(std::string& error);

// Defined in the module only.
extern "C" const ClientModuleTable* korvo_secure_client_table();

// The module's own exchange: the certificate verified against the endpoint's
// anchors (or the system's store) and its host name or address.
Exchange tlsExchange(const Endpoint& e, const HttpRequest& req, std::chrono::milliseconds limit);
boost::asio::awaitable<Exchange> tlsExchangeOnLoop(const Endpoint& e, const HttpRequest& req,
                                                   std::chrono::milliseconds limit);

}  // namespace korvo::cli
