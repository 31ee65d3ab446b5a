// Finding the daemon and the credentials. The configuration is read with the
// daemon's own reader and key rules, so a client on the board reaches the
// daemon exactly where it listens.
#include "cli/endpoint.hpp"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/url_authority.hpp"
#include "startup/check_loader.hpp"
#include "util/regular_file.hpp"
#include "util/sys_error.hpp"

namespace korvo::cli {

namespace {

constexpr const char* kDefaultConfigPath = "/etc/korvo/config.ini";
constexpr std::size_t kMaxConfigBytes = 1024 * 1024;
constexpr std::size_t kMaxCredentialsBytes = 4096;

std::string withoutTrailingSlashes(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

EndpointFound endpointFromUrl(std::string_view url) {
  const std::string shown = "KORVO_URL \"" + std::string(url) + "\"";
  Endpoint e;
  std::string_view rest;
  if (url.starts_with("https://")) {
    e.tls = true;
    rest = url.substr(8);
  } else if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else {
    return shown + ": not an http:// or https:// URL";
  }
  if (rest.find_first_of("?#") != std::string_view::npos) return shown + ": a query or fragment has no place in it";
  const std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  e.basePath = slash == std::string_view::npos ? "" : withoutTrailingSlashes(std::string(rest.substr(slash)));
  // Credentials in a URL would show in the process list and the shell's
  // history; they come from the environment or a file only.
  if (authority.find('@') != std::string_view::npos)
    return shown + ": credentials have no place in it; set KORVO_USER and KORVO_PASSWORD or KORVO_CREDENTIALS";
  AuthorityRead read = readAuthority(authority, e.tls);
  if (!read.value) return shown + ": " + read.problem;
  e.host = std::move(read.value->host);
  e.port = std::move(read.value->port);
  return e;
}

EndpointFound endpointFromConfig(ini::Document& doc) {
  const Settings s = readSettings(doc);
  const std::string& apiPath = s.apiPath;
  if (apiPath.empty()) return std::string("no apiPath in [main]: the daemon serves no control API");
  if (s.port.empty()) return std::string("no port in [main]: the daemon serves no HTTP");
  Endpoint e;
  e.host = s.address;
  if (e.host.size() >= 2 && e.host.front() == '[' && e.host.back() == ']') e.host = e.host.substr(1, e.host.size() - 2);
  // The daemon listens on every address of a family for these; its
  // loopback is one of them and never leaves the machine.
  if (e.host.empty() || e.host == "0.0.0.0") e.host = "127.0.0.1";
  else if (e.host == "::") e.host = "::1";
  e.port = s.port;
  e.basePath = withoutTrailingSlashes(apiPath);
  e.tls = !s.tlsCertFile.empty();
  if (e.tls) {
    e.caFile = s.tlsCertFile;
    e.anchorIsServer = true;
  }
  return e;
}

EndpointFound findEndpoint(const ClientEnvironment& env) {
  EndpointFound found;
  if (env.url && !env.url->empty()) {
    found = endpointFromUrl(*env.url);
  } else {
    const std::string path = env.configPath.value_or(kDefaultConfigPath);
    ini::LoadResult doc = ini::loadRegularFile(path, ini::Mode::Single, kMaxConfigBytes);
    if (!doc) return "CONFIG_PATH " + doc.error().message();
    found = endpointFromConfig(*doc);
    if (std::string* problem = std::get_if<std::string>(&found)) return path + ": " + *problem;
  }
  if (Endpoint* e = std::get_if<Endpoint>(&found); e && env.caFile && !env.caFile->empty()) {
    e->caFile = *env.caFile;
    e->anchorIsServer = false;
  }
  return found;
}

CredentialsFound parseCredentialsText(std::string_view text, const std::string& path) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0)
    return "KORVO_CREDENTIALS " + path + ": the first line is not user:password";
  return Credentials{std::string(line.substr(0, colon)), std::string(line.substr(colon + 1))};
}

CredentialsFound findCredentials(const ClientEnvironment& env) {
  if (env.user || env.password) {
    if (!env.user || env.user->empty()) return std::string("KORVO_PASSWORD is set without KORVO_USER");
    if (!env.password) return std::string("KORVO_USER is set without KORVO_PASSWORD");
    return Credentials{*env.user, *env.password};
  }
  if (!env.credentials || env.credentials->empty()) return std::monostate{};
  const std::string& path = *env.credentials;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "KORVO_CREDENTIALS " + opError("stat", path, errno);
  // A password others can read is no secret: refused, as ssh refuses a key.
  if (st.st_mode & (S_IROTH | S_IWOTH))
    return "KORVO_CREDENTIALS " + path + ": readable or writable by others; chmod o-rw it";
  std::string bytes;
  if (std::optional<FileReadError> err = readRegularFile(path, kMaxCredentialsBytes, bytes))
    return "KORVO_CREDENTIALS " + err->text;
  return parseCredentialsText(bytes, path);
}

}  // namespace korvo::cli
