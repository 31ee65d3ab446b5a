// Inside the TLS and users module: what the service takes from the side that
// needs OpenSSL, the TLS session start and the users' check over access's
// Authenticator, which wipes what a checked credential leaves behind.
#include "status/secure_side.hpp"

#include <optional>
#include <string>
#include <utility>

#include <openssl/crypto.h>

#include "access/access.hpp"
#include "status/tls_session.hpp"

namespace korvo {

namespace net = boost::asio;

namespace {

class AuthenticatorCheck final : public UserCheck {
 public:
  explicit AuthenticatorCheck(Authenticator& users) : users_(users) {}

  std::optional<std::size_t> recognise(std::string_view authorization) const override {
    return users_.recognise(authorization);
  }
  Verdict decide(std::size_t user, bool acting) const override { return verdictOf(users_.decide(user, acting)); }
  std::string nameOf(std::size_t user) const override { return users_.nameOf(user); }
  net::awaitable<Verdict> check(std::string& authorization, bool acting, net::ip::address peer,
                                std::optional<std::size_t>& user) override {
    const Authenticator::Verdict verdict = co_await users_.check(std::move(authorization), acting, peer, &user);
    // A short value stays in the moved-from string's own buffer.
    authorization.resize(authorization.capacity());
    OPENSSL_cleanse(authorization.data(), authorization.size());
    co_return verdictOf(verdict);
  }

 private:
  static Verdict verdictOf(Authenticator::Verdict v) {
    switch (v) {
      case Authenticator::Verdict::Allowed: return Verdict::Allowed;
      case Authenticator::Verdict::Forbidden: return Verdict::Forbidden;
      case Authenticator::Verdict::Busy: return Verdict::Busy;
      case Authenticator::Verdict::Unauthorized: break;
    }
    return Verdict::Unauthorized;
  }

  Authenticator& users_;
};

}  // namespace

SecureParts modulePartsFor(ServiceAccess& access) {
  SecureParts out;
  if (access.users) out.users = std::make_unique<AuthenticatorCheck>(*access.users);
  if (access.tls) out.startTls = startTlsSession;
  return out;
}

extern "C" const StatusModuleTable* korvo_secure_status_table() {
  static const StatusModuleTable table{kStatusModuleVersion, sizeof(StatusModuleTable), modulePartsFor};
  return &table;
}

}  // namespace korvo
