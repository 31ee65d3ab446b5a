// Inside the TLS and users module: the users file and the TLS context, loaded
// as loadAccess asks; every error names the key and the file.
#include "access/secure_load.hpp"

#include "access/tls.hpp"
#include "config/list_text.hpp"

namespace korvo {

// Fills access in two independent steps, users and then TLS, each skipped when its settings are
// empty. A failure in either returns false with out.error set. Notes gathered up to then stay in
// out.notes, and users already stored stay in access when the TLS step fails after them, so access
// counts only when the result is true.
bool loadUsersAndTls(const AccessSettings& s, ServiceAccess& access, AccessLoad& out) {
  if (!s.usersFile.empty()) {
    std::string error;
    std::optional<UsersFile> f = readUsersFile(s.usersFile, error);
    if (!f) {
      out.error = "usersFile " + error;
      return false;
    }
    out.notes.insert(out.notes.end(), f->problems.begin(), f->problems.end());
    if (f->users.empty()) out.notes.push_back("usersFile " + s.usersFile + ": no user; every request is refused");
    std::optional<std::vector<std::string>> control;
    // Empty controlUsers must stay nullopt, which lets every user act; an empty list in its place
    // would let nobody act.
    if (!s.controlUsers.empty()) control = listEntries(s.controlUsers);
    access.users = std::make_shared<Authenticator>(std::move(f->users), std::move(control));
  }
  if (!s.tlsCertFile.empty() || !s.tlsKeyFile.empty() || !s.tlsClientCAFile.empty()) {
    if (s.tlsCertFile.empty() || s.tlsKeyFile.empty()) {
      out.error = "TLS needs both tlsCertFile and tlsKeyFile";
      return false;
    }
    TlsLoad tls = makeTlsContext({s.tlsCertFile, s.tlsKeyFile, s.tlsClientCAFile});
    out.notes.insert(out.notes.end(), tls.warnings.begin(), tls.warnings.end());
    if (!tls.context) {
      out.error = tls.error;
      return false;
    }
    access.tls = std::move(tls.context);
  }
  return true;
}

extern "C" const AccessModuleTable* korvo_secure_access_table() {
  // Static, so the returned pointer stays valid after the call.
  static const AccessModuleTable table{kAccessModuleVersion, sizeof(AccessModuleTable), loadUsersAndTls};
  return &table;
}

}  // namespace korvo
