// Who may reach the status service and who may act through it: the allow
// list, the users and the TLS context, loaded together from the `[main]` keys.
// With every key empty nothing is loaded, and the service runs as plain HTTP for all.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "access/allow_list.hpp"
#include "access/users.hpp"

// Declared only: a file that uses the TLS context includes access/tls.hpp, and
// the status service's plain path, which includes this, never names OpenSSL.
namespace boost::asio::ssl {
class context;
}

namespace korvo {

struct AccessSettings {
  std::string allow;
  std::string usersFile;
  std::string controlUsers;  // empty: every user may act
  std::string tlsCertFile;
  std::string tlsKeyFile;
  std::string tlsClientCAFile;
};

struct ServiceAccess {
  std::optional<AllowList> allow;
  RefusalLog refusals;
  // Both made inside the TLS and users module (secure_load.hpp) and shared, so
  // the daemon drops them through their deleters without naming that code.
  std::shared_ptr<Authenticator> users;
  std::shared_ptr<boost::asio::ssl::context> tls;
};

struct AccessLoad {
  std::shared_ptr<ServiceAccess> access;  // null when no key is set, or on error
  std::optional<std::string> error;       // the service must not start
  std::vector<std::string> notes;         // lines to log either way (warnings, ignored lines)
};

AccessLoad loadAccess(const AccessSettings& s);

}  // namespace korvo
