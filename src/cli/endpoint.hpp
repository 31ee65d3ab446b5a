// Where the client finds the daemon's control API and how it proves who it
// is: KORVO_URL or the daemon's own configuration file, and the credentials
// from the environment or a file. Reads files but never prints; every
// failure comes back as its one line.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "config/ini.hpp"

namespace korvo::cli {

// What the client reads of its environment, taken once in main.
struct ClientEnvironment {
  std::optional<std::string> url;          // KORVO_URL
  std::optional<std::string> configPath;   // CONFIG_PATH
  std::optional<std::string> caFile;       // KORVO_CA_FILE
  std::optional<std::string> user;         // KORVO_USER
  std::optional<std::string> password;     // KORVO_PASSWORD
  std::optional<std::string> credentials;  // KORVO_CREDENTIALS
  std::optional<std::string> token;        // KORVO_TOKEN: a check's own token, for exec and submit
  std::optional<std::string> retrySeconds; // KORVO_RETRY_SECONDS: exec's first wait before a retry
};

struct Endpoint {
  bool tls = false;
  std::string host;      // a name or an IP literal, without brackets
  std::string port;      // a number or a service name
  std::string basePath;  // the API's base path, "" or "/api": routes are basePath + "/checks"
  // PEM certificates the daemon's certificate must chain to; empty: the
  // system's store. `anchorIsServer` when they are the daemon's own
  // certificate file: its certificate is then trusted as it stands, without
  // a CA above it.
  std::string caFile;
  bool anchorIsServer = false;
};

// An Endpoint, or the configuration problem's line.
using EndpointFound = std::variant<Endpoint, std::string>;

// `http://HOST[:PORT][/BASE]` or `https://...`: the URL names the API's base
// (what `apiPath` is on the daemon), e.g. https://board:8443/api.
EndpointFound endpointFromUrl(std::string_view url);

// The daemon's `[main]` keys as the daemon reads them: address, port,
// apiPath, and TLS with tlsCertFile. A wildcard or empty address is the
// loopback of its family.
EndpointFound endpointFromConfig(ini::Document& doc);

// KORVO_URL when set, else the configuration file (CONFIG_PATH, default
// /etc/korvo/config.ini); KORVO_CA_FILE, when set, replaces the anchors.
EndpointFound findEndpoint(const ClientEnvironment& env);

struct Credentials {
  std::string user;
  std::string password;
};

// None, the credentials, or the problem's line.
using CredentialsFound = std::variant<std::monostate, Credentials, std::string>;

// KORVO_USER with KORVO_PASSWORD, else the file KORVO_CREDENTIALS names: one
// line `user:password` (the first colon splits), which others must not be
// able to read.
CredentialsFound findCredentials(const ClientEnvironment& env);

// The `user:password` text of a credentials file, or the problem with it.
CredentialsFound parseCredentialsText(std::string_view text, const std::string& path);

}  // namespace korvo::cli
