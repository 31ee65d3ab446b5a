/*
 * Checks how the client finds the daemon's API and the user's credentials. An Endpoint comes from
 * a URL through endpointFromUrl or from the daemon's own configuration through endpointFromConfig,
 * and findEndpoint chooses between them from a ClientEnvironment. findCredentials works from the
 * same struct. These functions return variants in which a string is the reason for failure, so the
 * tests check the alternative and then the exact text. Files are made in scratch directories, and
 * the environment is passed in as a value, so the tests do not alter the process's own variables.
 */
#include "cli/endpoint.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace korvo::cli {
namespace {

// One accepted URL and the parts it must split into; base is the path without its trailing slash.
struct UrlCase {
  std::string url;
  bool tls;
  std::string host, port, base;
};

TEST(ClientEndpoint, UrlNamesTheApisBase) {
  // A port left out follows the scheme, 443 for https and 80 for http. The path loses a trailing
  // slash, so "/api/" gives "/api" and a lone "/" gives the empty string, the same as no path. The
  // brackets around an IPv6 address are URL syntax and are not part of the host.
  const UrlCase cases[] = {
      {"http://127.0.0.1:8080/api", false, "127.0.0.1", "8080", "/api"},
      {"https://board.lan:8443/api/", true, "board.lan", "8443", "/api"},
      {"https://board.lan/korvo/api", true, "board.lan", "443", "/korvo/api"},
      {"http://localhost", false, "localhost", "80", ""},
      {"http://localhost/", false, "localhost", "80", ""},
      {"http://[::1]:9/api", false, "::1", "9", "/api"},
      {"https://[fe80::1]/x", true, "fe80::1", "443", "/x"},
  };
  for (const UrlCase& c : cases) {
    const EndpointFound f = endpointFromUrl(c.url);
    ASSERT_TRUE(std::holds_alternative<Endpoint>(f)) << c.url << ": " << std::get<std::string>(f);
    const Endpoint& e = std::get<Endpoint>(f);
    EXPECT_EQ(e.tls, c.tls) << c.url;
    EXPECT_EQ(e.host, c.host) << c.url;
    EXPECT_EQ(e.port, c.port) << c.url;
    EXPECT_EQ(e.basePath, c.base) << c.url;
    // A URL says nothing about a trust anchor, so caFile stays empty even for https.
    EXPECT_TRUE(e.caFile.empty()) << c.url;
  }
}

TEST(ClientEndpoint, BadUrlsAreRefusedWithTheReason) {
  const std::pair<std::string, std::string> cases[] = {
      {"ftp://h/api", "not an http:// or https:// URL"},
      {"127.0.0.1:8080/api", "not an http:// or https:// URL"},
      {"http:///api", "no host"},
      {"http://h:0/api", "bad port \"0\""},
      {"http://h:65536/api", "bad port \"65536\""},
      {"http://h:http/api", "bad port \"http\""},
      {"http://h:/api", "bad port \"\""},
      {"http://:80/api", "no host"},
      {"http://::1/api", "an IPv6 address goes in brackets"},
      {"http://[::1/api", "unclosed ["},
      {"http://h/api?x=1", "a query or fragment has no place in it"},
      {"http://alice:pw@h/api", "credentials have no place in it; set KORVO_USER and KORVO_PASSWORD or KORVO_CREDENTIALS"},
  };
  for (const auto& [url, why] : cases) {
    const EndpointFound f = endpointFromUrl(url);
    ASSERT_TRUE(std::holds_alternative<std::string>(f)) << url;
    // The message repeats the URL as it was given and names the variable it came from, so the user
    // knows which setting to change.
    EXPECT_EQ(std::get<std::string>(f), "KORVO_URL \"" + url + "\": " + why);
  }
}

// One [main] section and the endpoint a client should derive from it.
struct ConfigCase {
  std::string main;  // the [main] section's lines
  std::string host, port, base;
  bool tls;
};

TEST(ClientEndpoint, ConfigIsReadAsTheDaemonReadsIt) {
  const ConfigCase cases[] = {
      {"address = 127.0.0.1\nport = 8080\napiPath = /api\n", "127.0.0.1", "8080", "/api", false},
      {"address =\nport = 8080\napiPath = /api/\n", "127.0.0.1", "8080", "/api", false},
      {"address = 0.0.0.0\nport = 1\napiPath = /\n", "127.0.0.1", "1", "", false},
      {"address = ::\nport = 1\napiPath = /c\n", "::1", "1", "/c", false},
      {"address = [::1]\nport = 1\napiPath = /c\n", "::1", "1", "/c", false},
      {"address = 10.0.0.5\nport = 8443\napiPath = /api\ntlsCertFile = /etc/korvo/tls.pem\ntlsKeyFile = k\n",
       "10.0.0.5", "8443", "/api", true},
      // The reader's references apply as they do for the daemon.
      {"base = /ops\naddress = 127.0.0.1\nport = 8080\napiPath = %(base)s/api\n", "127.0.0.1", "8080", "/ops/api",
       false},
  };
  for (const ConfigCase& c : cases) {
    ini::LoadResult doc = ini::parse("[main]\n" + c.main, ini::Mode::Single);
    // The parse result must be good before it is dereferenced below; a typing slip in a row then
    // fails here with its text.
    ASSERT_TRUE(doc) << c.main;
    const EndpointFound f = endpointFromConfig(*doc);
    ASSERT_TRUE(std::holds_alternative<Endpoint>(f)) << c.main << std::get<std::string>(f);
    const Endpoint& e = std::get<Endpoint>(f);
    EXPECT_EQ(e.host, c.host) << c.main;
    EXPECT_EQ(e.port, c.port) << c.main;
    EXPECT_EQ(e.basePath, c.base) << c.main;
    EXPECT_EQ(e.tls, c.tls) << c.main;
    // With tlsCertFile set, the daemon's own certificate serves as the anchor, and the flag
    // records that the file is the server's certificate and not an authority's. Both therefore go
    // together with tls in these rows.
    EXPECT_EQ(e.anchorIsServer, c.tls) << c.main;
    EXPECT_EQ(e.caFile, c.tls ? "/etc/korvo/tls.pem" : "") << c.main;
  }
}

TEST(ClientEndpoint, ConfigWithoutApiOrPortIsAConfigurationProblem) {
  // An apiPath that is present but empty counts the same as none. The rows leave out one key at a
  // time, as a section lacking both would not show which message it gets.
  const std::pair<std::string, std::string> cases[] = {
      {"address = 127.0.0.1\nport = 8080\n", "no apiPath in [main]: the daemon serves no control API"},
      {"port = 8080\napiPath =\n", "no apiPath in [main]: the daemon serves no control API"},
      {"address = 127.0.0.1\napiPath = /api\n", "no port in [main]: the daemon serves no HTTP"},
  };
  for (const auto& [main, why] : cases) {
    ini::LoadResult doc = ini::parse("[main]\n" + main, ini::Mode::Single);
    ASSERT_TRUE(doc);
    const EndpointFound f = endpointFromConfig(*doc);
    ASSERT_TRUE(std::holds_alternative<std::string>(f)) << main;
    EXPECT_EQ(std::get<std::string>(f), why);
  }
}

TEST(ClientEndpoint, UrlWinsOverConfigAndCaFileReplacesTheAnchors) {
  korvo::testing::ScratchDir dir;
  korvo::testing::writeFile(dir / "config.ini",
                            "[main]\naddress = 127.0.0.1\nport = 8443\napiPath = /api\ntlsCertFile = own.pem\n");
  // The same environment is changed step by step from here on, so the order of the steps matters:
  // later expectations rest on fields set earlier.
  ClientEnvironment env;
  env.configPath = dir / "config.ini";
  // No URL is set, so the configuration decides, and its certificate becomes the anchor.
  Endpoint e = std::get<Endpoint>(findEndpoint(env));
  EXPECT_EQ(e.caFile, "own.pem");
  EXPECT_TRUE(e.anchorIsServer);

  // A CA file given by the user replaces the certificate from the configuration, and the flag must
  // drop with it, since the anchor is no longer the server's own certificate.
  env.caFile = "ca.pem";
  e = std::get<Endpoint>(findEndpoint(env));
  EXPECT_EQ(e.caFile, "ca.pem");
  EXPECT_FALSE(e.anchorIsServer);

  // configPath still points to a good file, so the host "other" shows that the URL was preferred.
  // The CA file applies to this endpoint as well.
  env.url = "https://other:9/x";
  e = std::get<Endpoint>(findEndpoint(env));
  EXPECT_EQ(e.host, "other");
  EXPECT_EQ(e.caFile, "ca.pem");

  env.url = "";  // empty: as if unset
  // The error about the missing file proves that the empty URL was passed over and the
  // configuration was tried.
  env.configPath = dir / "missing.ini";
  EXPECT_EQ(std::get<std::string>(findEndpoint(env)),
            "CONFIG_PATH open " + (dir / "missing.ini") + ": no such file or directory");
}

TEST(ClientCredentials, FromTheEnvironmentOrAPrivateFile) {
  korvo::testing::ScratchDir dir;
  // Writes a file in the scratch directory, then sets its mode with chmod, which the umask does
  // not affect, and returns the path.
  auto file = [&](const std::string& name, const std::string& text, mode_t mode) {
    korvo::testing::writeFile(dir / name, text);
    ::chmod((dir / name).c_str(), mode);
    return dir / name;
  };
  using Text = std::optional<std::string>;
  // Optionals keep an unset variable apart from one set to the empty string: an empty password is
  // accepted, an unset one is a problem once the user is given.
  auto env = [](Text user, Text password, Text credentials) {
    ClientEnvironment e;
    e.user = std::move(user);
    e.password = std::move(password);
    e.credentials = std::move(credentials);
    return e;
  };
  const Text none;
  // One environment with its expected outcome; a row fills either user and password, or problem,
  // or nothing.
  struct Case {
    ClientEnvironment env;
    std::string user, password, problem;  // all empty: no credentials
  };
  // The split is at the first colon, so the password here is "pa:ss word", with its colon and
  // space but without the newline.
  const std::string good = file("good", "alice:pa:ss word\n", 0600);
  // Only the first line counts, and its carriage return is stripped as well. Mode 0640 passes
  // because it gives others nothing; reading by the group is allowed.
  const std::string crlf = file("crlf", "bob:x\r\nignored\n", 0640);
  // The text is valid, so only the mode, which lets others read, can be what refuses it.
  const std::string open = file("open", "alice:pw\n", 0644);
  const std::string bad = file("bad", "no colon\n", 0600);
  const std::string empty = file("empty", "", 0600);
  // The pair of variables wins over the file: "env" is the expected password although the good
  // file is named too. Half a pair is an error and not a reason to go on without credentials. A
  // directory can be looked up like a file, so its failure shows only when it is read.
  const Case cases[] = {
      {env(none, none, none), "", "", ""},
      {env("alice", "s3cret", none), "alice", "s3cret", ""},
      {env("alice", "", none), "alice", "", ""},
      {env("alice", "env", good), "alice", "env", ""},
      {env("alice", none, none), "", "", "KORVO_USER is set without KORVO_PASSWORD"},
      {env(none, "x", none), "", "", "KORVO_PASSWORD is set without KORVO_USER"},
      {env(none, none, good), "alice", "pa:ss word", ""},
      {env(none, none, crlf), "bob", "x", ""},
      {env(none, none, open), "", "", "KORVO_CREDENTIALS " + open + ": readable or writable by others; chmod o-rw it"},
      {env(none, none, bad), "", "", "KORVO_CREDENTIALS " + bad + ": the first line is not user:password"},
      {env(none, none, empty), "", "", "KORVO_CREDENTIALS " + empty + ": the first line is not user:password"},
      {env(none, none, dir / "none"), "", "",
       "KORVO_CREDENTIALS stat " + (dir / "none") + ": no such file or directory"},
      {env(none, none, dir.path()), "", "", "KORVO_CREDENTIALS read " + dir.path() + ": is a directory"},
  };
  for (const Case& c : cases) {
    const CredentialsFound f = findCredentials(c.env);
    SCOPED_TRACE(c.env.credentials.value_or("(env)"));
    // The problem has to be looked at first: those rows have an empty user too and would otherwise
    // be taken for the case without credentials.
    if (!c.problem.empty()) {
      ASSERT_TRUE(std::holds_alternative<std::string>(f));
      EXPECT_EQ(std::get<std::string>(f), c.problem);
    } else if (c.user.empty()) {
      // Having no credentials is a valid result of its own, distinct from an error and from an
      // empty password.
      EXPECT_TRUE(std::holds_alternative<std::monostate>(f));
    } else {
      ASSERT_TRUE(std::holds_alternative<Credentials>(f)) << std::get<std::string>(f);
      EXPECT_EQ(std::get<Credentials>(f).user, c.user);
      EXPECT_EQ(std::get<Credentials>(f).password, c.password);
    }
  }
}

}  // namespace
}  // namespace korvo::cli
