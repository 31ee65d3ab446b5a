// Loading the allow list, the users and the TLS context; any error keeps the service from starting.
#include "access/access.hpp"

#include "access/tls.hpp"

namespace korvo {

namespace {

std::vector<std::string> splitNames(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text + ",") {
    if (c == ',' || c == ' ' || c == '\t') {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  return out;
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
  if (!s.usersFile.empty()) {
    std::string error;
    std::optional<UsersFile> f = readUsersFile(s.usersFile, error);
    if (!f) {
      out.error = "usersFile " + error;
      return out;
    }
    out.notes.insert(out.notes.end(), f->problems.begin(), f->problems.end());
    if (f->users.empty()) out.notes.push_back("usersFile " + s.usersFile + ": no user; every request is refused");
    std::optional<std::vector<std::string>> control;
    if (!s.controlUsers.empty()) control = splitNames(s.controlUsers);
    access->users = std::make_unique<Authenticator>(std::move(f->users), std::move(control));
  }
  if (!s.tlsCertFile.empty() || !s.tlsKeyFile.empty() || !s.tlsClientCAFile.empty()) {
    if (s.tlsCertFile.empty() || s.tlsKeyFile.empty()) {
      out.error = "TLS needs both tlsCertFile and tlsKeyFile";
      return out;
    }
    TlsLoad tls = makeTlsContext({s.tlsCertFile, s.tlsKeyFile, s.tlsClientCAFile});
    out.notes.insert(out.notes.end(), tls.warnings.begin(), tls.warnings.end());
    if (!tls.context) {
      out.error = tls.error;
      return out;
    }
    access->tls = std::move(tls.context);
  }
  out.access = std::move(access);
  return out;
}

}  // namespace korvo
