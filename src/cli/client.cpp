// The verbs against the control API. Each request is bounded in time; the
// reply's status decides the exit code, and the daemon's own error line is
// what the user reads.
#include "cli/client.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <cstdio>
#include <optional>
#include <utility>
#include <variant>

#include <boost/beast/core/detail/base64.hpp>
#include <boost/json.hpp>

#include "cli/arguments.hpp"
#include "cli/http_exchange.hpp"
#include "cli/job_run.hpp"
#include "cli/status_table.hpp"
#include "cli/tls_exchange.hpp"
#include "util/hex.hpp"
#include "util/utf8.hpp"
#include "util/secure_module.hpp"

namespace korvo::cli {

namespace json = boost::json;

// Carries out one client verb by asking the daemon's API over HTTP, printing what it answers and
// turning the outcome into the process's exit code. runClient parses the words, finds the endpoint
// and the credentials, and hands them as one Session to the function of the verb. Those functions
// make their requests through call, which gives back either a JSON object or a Failure; arrayIn
// and rowsOf then pick the lists and rows out of it. A Failure normally ends the verb through
// fail, but execJob reports the exit code of the job it ran, whether or not the result got
// through.
const char* const kClientUsage =
    "Client verbs, against the daemon's control API ([main] apiPath):\n"
    "  korvo status [NAME]                 the checks, failing first; exit code the worst\n"
    "                                      status, as a plugin's (0, 1, 2, 3)\n"
    "  korvo run NAME                      run the check at the next pass\n"
    "  korvo silence NAME|--all DURATION [REASON...]\n"
    "                                      no notifications for DURATION (30m, 1h30m);\n"
    "                                      prints the silence's id first\n"
    "  korvo unsilence ID|NAME|--all       end a silence, a check's silences, or all\n"
    "  korvo ack NAME [REASON...]          acknowledge a failing check until it changes\n"
    "  korvo silences                      the silences in force\n"
    "  korvo exec NAME -- COMMAND [ARGS...] run COMMAND (no shell) and submit its exit code\n"
    "                                      and output as the result of passive check NAME;\n"
    "                                      exits with the command's code\n"
    "  korvo submit NAME STATUS [OUTPUT...] submit a result to passive check NAME\n"
    "The daemon is KORVO_URL (its API's base, e.g. https://host:8443/api), else the one\n"
    "CONFIG_PATH configures (default /etc/korvo/config.ini). Credentials come from\n"
    "KORVO_USER and KORVO_PASSWORD, or the file KORVO_CREDENTIALS names (user:password);\n"
    "KORVO_CA_FILE names the CA to verify the daemon's certificate with. exec and submit\n"
    "send KORVO_TOKEN, a check's own token, in their place when it is set. Exit codes:\n"
    "64 usage, 65 request refused as bad, 66 not found, 69 unreachable, 76 bad answer,\n"
    "77 credentials or rights refused, 78 configuration.\n";

namespace {

// What went wrong, in the form the user meets it: `code` is the exit code and `line` the text
// after "korvo: " on stderr. unsilence and execJob also read `code` to decide whether to carry on.
struct Failure {
  int code;
  std::string line;
};

// Where to send requests and as whom. Both `credentials` and `token` may be set; call then sends
// the token alone.
struct Session {
  Endpoint endpoint;
  std::optional<Credentials> credentials;
  std::optional<std::string> token;  // a check's own, sent instead of the credentials
};

// Either the value or the reason there is none. Test for Failure before std::get of the value,
// which throws when the other one is held.
template <class T>
using Outcome = std::variant<T, Failure>;

// Percent-encodes each byte outside the unreserved URL characters, so that a name stays one
// segment of the path: "db/main" becomes "db%2Fmain" rather than reaching a different route.
std::string escapeSegment(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      hex::append(out, c, 2, hex::Case::Upper);
    }
  }
  return out;
}

// The value of an HTTP Basic Authorization header. The buffer is made large enough first, then
// trimmed to the length that encode says it wrote.
std::string basicAuthorization(const Credentials& c) {
  namespace b64 = boost::beast::detail::base64;
  const std::string plain = c.user + ":" + c.password;
  std::string encoded(b64::encoded_size(plain.size()), '\0');
  encoded.resize(b64::encode(encoded.data(), plain.data(), plain.size()));
  return "Basic " + encoded;
}

// One line of what the daemon said: its JSON error, else its text's first line.
std::string errorLineOf(const HttpReply& r) {
  boost::system::error_code ec;
  const json::value v = json::parse(r.body, ec);
  if (!ec && v.is_object()) {
    if (const json::value* e = v.as_object().if_contains("error"); e && e->is_string()) return std::string(e->as_string());
  }
  // Without a line feed, find gives npos and substr takes the whole body, which the next line then
  // limits to 200 bytes.
  std::string line = r.body.substr(0, r.body.find('\n'));
  if (line.size() > 200) line.resize(200);
  // Control bytes, such as the carriage return of a CRLF line end, become blanks so that this text
  // stays one line on the terminal.
  for (char& c : line) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  // A reply with an empty body still gives a message, for example "HTTP 502".
  return line.empty() ? "HTTP " + std::to_string(r.status) : line;
}

// Maps a status outside 2xx to an exit code and a line. A 401 is worded by what was sent, testing
// the token first just as call does, so that the user learns which setting to look at. Statuses
// not listed, such as 302 or 500, count as a bad answer.
Failure failureOf(const HttpReply& r, const Session& s) {
  const std::string said = errorLineOf(r);
  switch (r.status) {
    case 400:
    case 409:
    case 413: return {kExitBadRequest, said};
    case 404: return {kExitNotFound, said};
    case 401:
      if (s.token) return {kExitRefused, "token refused (401)"};
      return {kExitRefused, s.credentials ? "credentials of user \"" + s.credentials->user + "\" refused (401)"
                                          : std::string("credentials needed (401): set KORVO_USER and KORVO_PASSWORD, "
                                                        "or KORVO_CREDENTIALS")};
    case 403: return {kExitRefused, "refused (403): " + said};
    default: return {kExitBadAnswer, "unexpected answer " + std::to_string(r.status) + ": " + said};
  }
}

// Sends one request, within the time limit, over plain HTTP or TLS. The module table is asked for
// only when the endpoint uses TLS, so plain HTTP works without it. A missing table is a
// Configuration failure, not an Unreachable one, and so execJob does not retry it.
Exchange exchange(const Session& s, const HttpRequest& req) {
  if (!s.endpoint.tls) return plainExchange(s.endpoint, req, kRequestTimeLimit);
  std::string error;
  const ClientModuleTable* table = clientModuleTable(error);
  if (!table) return Exchange{Exchange::Failure::Configuration, error, {}};
  return table->tlsExchange(s.endpoint, req, kRequestTimeLimit);
}

// A request whose 2xx reply is a JSON object.
Outcome<json::object> call(const Session& s, std::string method, const std::string& route, std::string body = {}) {
  HttpRequest req{std::move(method), s.endpoint.basePath + route, {}, std::move(body)};
  // A base path without its leading slash is mended here: "api" and "/checks" give "/api/checks".
  if (req.target.empty() || req.target[0] != '/') req.target.insert(0, "/");
  if (s.token) {
    req.authorization = "Bearer " + *s.token;
  } else if (s.credentials) {
    req.authorization = basicAuthorization(*s.credentials);
  }
  const Exchange x = exchange(s, req);
  // These two come before the look at the status, since an exchange that failed has no reply to
  // judge.
  if (x.failure == Exchange::Failure::Unreachable) return Failure{kExitUnreachable, x.error};
  if (x.failure == Exchange::Failure::Configuration) return Failure{kExitConfiguration, x.error};
  if (x.reply.status < 200 || x.reply.status > 299) return failureOf(x.reply, s);
  boost::system::error_code ec;
  json::value v = json::parse(x.reply.body, ec);
  // This holds for verbs that ignore the content as well: submit fails with the bad-answer code
  // when a 200 carries an HTML page or nothing.
  if (ec || !v.is_object()) return Failure{kExitBadAnswer, "the answer to " + req.method + " " + req.target + " is not a JSON object"};
  return std::move(v.as_object());
}

// Members read leniently: a field of another type reads as absent.
std::string text(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// Gives `otherwise` when the member is absent or no number; a fraction is cut, so 2.9 reads as 2.
// Callers reading a status pass 3, so that a missing one does not pass for 0, which would mean all
// is well.
std::int64_t number(const json::object& o, std::string_view key, std::int64_t otherwise = 0) {
  const json::value* v = o.if_contains(key);
  if (!v) return otherwise;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64()) return static_cast<std::int64_t>(v->as_uint64());
  if (v->is_double()) return static_cast<std::int64_t>(v->as_double());
  return otherwise;
}

// The id as text, whether the daemon wrote it as a string or a number: 7 and "7" both give "7". An
// object without an id gives an empty string.
std::string idText(const json::object& o) {
  const json::value* v = o.if_contains("id");
  if (!v) return {};
  if (v->is_string()) return std::string(v->as_string());
  return std::to_string(number(o, "id"));
}

// An empty list is a valid answer, while a missing member or one of another type is a bad answer.
// The array is copied out, so it does not depend on the reply object living on.
Outcome<json::array> arrayIn(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (!v || !v->is_array()) return Failure{kExitBadAnswer, "the answer holds no \"" + std::string(key) + "\" list"};
  return v->as_array();
}

// Entries that are no objects are skipped, and missing fields get defaults: empty text, status 3,
// and 0 for the next run.
std::vector<CheckRow> rowsOf(const json::array& checks) {
  std::vector<CheckRow> rows;
  for (const json::value& v : checks) {
    if (!v.is_object()) continue;
    const json::object& c = v.as_object();
    rows.push_back({text(c, "name"), text(c, "file"), number(c, "status", 3), text(c, "output"),
                    number(c, "nextRunIn"), text(c, "suppressed")});
  }
  return rows;
}

// Writes by length and without a format string, so a '%' in a check's output is printed as it
// stands.
void print(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stdout); }

// The result includes the surrounding quotes, so callers splice it into a body without adding
// their own. A quote or line feed inside the text is escaped and cannot end the string early.
std::string quoteJson(std::string_view s) { return json::serialize(json::value(json::string(s))); }

// Prints to stderr, leaving stdout to results that scripts read, and returns the code so that a
// caller can write `return fail(...)`.
int fail(const Failure& f) {
  std::fprintf(stderr, "korvo: %s\n", f.line.c_str());
  return f.code;
}

// Lists the checks, or only those the given name matches; both routes answer with a "checks" list,
// so the rest is shared. When the answer is usable, the exit code comes from the rows, otherwise
// from the Failure.
int status(const Session& s, const Invocation& inv, const Terminal& t) {
  auto reply = call(s, "GET", inv.check.empty() ? "/checks" : "/checks/" + escapeSegment(inv.check));
  if (Failure* f = std::get_if<Failure>(&reply)) return fail(*f);
  auto checks = arrayIn(std::get<json::object>(reply), "checks");
  if (Failure* f = std::get_if<Failure>(&checks)) return fail(*f);
  std::vector<CheckRow> rows = rowsOf(std::get<json::array>(checks));
  sortForShow(rows);
  print(renderStatusTable(rows, t.colour));
  return worstExitCode(rows);
}

// Returns as soon as the daemon has accepted the request; it does not wait for the check to run or
// report its result. A line is printed for each check in the answer.
int run(const Session& s, const Invocation& inv) {
  auto reply = call(s, "POST", "/checks/" + escapeSegment(inv.check) + "/run");
  if (Failure* f = std::get_if<Failure>(&reply)) return fail(*f);
  auto checks = arrayIn(std::get<json::object>(reply), "checks");
  if (Failure* f = std::get_if<Failure>(&checks)) return fail(*f);
  for (const CheckRow& r : rowsOf(std::get<json::array>(checks))) print(r.name + " (" + r.file + "): runs at the next pass\n");
  return 0;
}

// `--all` is sent as the check "*". The duration goes out as the user wrote it, so a malformed one
// is left for the daemon to refuse.
int silence(const Session& s, const Invocation& inv, const Terminal& t) {
  const std::string body = "{\"check\":" + quoteJson(inv.all ? "*" : inv.check) + ",\"duration\":" +
                           quoteJson(inv.duration) + ",\"reason\":" + quoteJson(inv.reason) + "}";
  auto reply = call(s, "POST", "/silences", body);
  if (Failure* f = std::get_if<Failure>(&reply)) return fail(*f);
  const json::object& o = std::get<json::object>(reply);
  // The id alone on the first line: `id=$(korvo silence ... | head -n1)`.
  print(idText(o) + "\n");
  // The sentence is for a person at a terminal; a pipe or a file gets the id alone.
  if (t.stdoutIsTerminal) print("silenced " + text(o, "check") + " until " + text(o, "until") + "\n");
  return 0;
}

int listSilences(const Session& s) {
  auto reply = call(s, "GET", "/silences");
  if (Failure* f = std::get_if<Failure>(&reply)) return fail(*f);
  auto list = arrayIn(std::get<json::object>(reply), "silences");
  if (Failure* f = std::get_if<Failure>(&list)) return fail(*f);
  // The headings are an ordinary first row, so they count towards the column widths and are
  // printed by the same loop.
  std::vector<std::vector<std::string>> cells{{"ID", "CHECK", "UNTIL", "BY", "REASON"}};
  for (const json::value& v : std::get<json::array>(list)) {
    if (!v.is_object()) continue;
    const json::object& o = v.as_object();
    cells.push_back({idText(o), text(o, "check"), text(o, "until"), text(o, "by"), text(o, "reason")});
  }
  // Only the first four widths are used: REASON comes last and needs no padding. With "web-01" as
  // the longest CHECK, that column takes 6 characters and 2 blanks.
  std::vector<std::size_t> w(5, 0);
  for (const auto& row : cells)
    for (std::size_t i = 0; i < 4; ++i) w[i] = std::max(w[i], row[i].size());
  for (const auto& row : cells) {
    std::string line;
    for (std::size_t i = 0; i < 4; ++i) line += row[i] + std::string(w[i] - row[i].size() + 2, ' ');
    line += row[4];
    // A line feed in a reason would otherwise split the row in two.
    for (char& c : line) {
      if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    print(line + "\n");
  }
  return 0;
}

// Collects the ids to end, then deletes them one by one. An id given by the user is used directly,
// without fetching the list. For a name, the check is looked up first, because a silence may hold
// its name or its file where the user typed the other.
int unsilence(const Session& s, const Invocation& inv) {
  std::vector<std::string> ids;
  if (!inv.silenceId.empty()) {
    ids.push_back(inv.silenceId);
  } else {
    // The silences naming the check by its name or its file; a `*` silence
    // is ended by its id or --all only.
    std::vector<std::string> names;
    if (!inv.all) {
      names.push_back(inv.check);
      auto found = call(s, "GET", "/checks/" + escapeSegment(inv.check));
      if (json::object* o = std::get_if<json::object>(&found)) {
        if (auto list = arrayIn(*o, "checks"); std::holds_alternative<json::array>(list)) {
          for (const CheckRow& r : rowsOf(std::get<json::array>(list))) {
            names.push_back(r.name);
            names.push_back(r.file);
          }
        }
      } else if (const Failure& f = std::get<Failure>(found); f.code != kExitNotFound) {
        return fail(f);  // a check removed since keeps its silences: they are matched by the name given
      }
    }
    auto reply = call(s, "GET", "/silences");
    if (Failure* f = std::get_if<Failure>(&reply)) return fail(*f);
    auto list = arrayIn(std::get<json::object>(reply), "silences");
    if (Failure* f = std::get_if<Failure>(&list)) return fail(*f);
    for (const json::value& v : std::get<json::array>(list)) {
      if (!v.is_object()) continue;
      const std::string check = text(v.as_object(), "check");
      // With `--all`, `names` stays empty and each silence in the list is taken, those for "*"
      // included.
      if (inv.all || std::find(names.begin(), names.end(), check) != names.end()) ids.push_back(idText(v.as_object()));
    }
    // With `--all`, finding nothing to end is a success that prints nothing; for a named check it
    // is a "not found" failure.
    if (ids.empty() && !inv.all) return fail({kExitNotFound, "no silence for check " + inv.check});
  }
  // A failure stops the loop here, and the silences deleted before it stay ended. Since an id is
  // printed only after its delete succeeded, the output shows how far it got.
  for (const std::string& id : ids) {
    auto reply = call(s, "DELETE", "/silences/" + escapeSegment(id));
    if (Failure* f = std::get_if<Failure>(&reply)) {
      // One that ended by itself between the list and the delete is gone as asked.
      if (f->code == kExitNotFound && inv.silenceId.empty()) continue;
      return fail(*f);
    }
    print(id + "\n");
  }
  return 0;
}

// Acknowledges the failing check and prints what the daemon recorded. The reason is sent even when
// empty, as "".
int ack(const Session& s, const Invocation& inv) {
  auto reply = call(s, "POST", "/checks/" + escapeSegment(inv.check) + "/ack", "{\"reason\":" + quoteJson(inv.reason) + "}");
  if (Failure* f = std::get_if<Failure>(&reply)) return fail(*f);
  const json::object& o = std::get<json::object>(reply);
  print("acknowledged " + text(o, "check") + " (" + text(o, "file") + ") at " + statusWord(number(o, "status", 3)) +
        " by " + text(o, "by") + "\n");
  return 0;
}

// What a job wrote, as the JSON string the daemon takes: well-formed UTF-8 (any other byte as
// U+FFFD), cut at a character's end where the escaped text would not leave the request within
// the API's body limit.
std::string outputJson(std::string_view output) {
  std::string clean;
  clean.reserve(output.size());
  while (!output.empty()) {
    // A length of 0 means that no well-formed sequence starts here. Just one byte is then dropped,
    // so the loop always advances and a valid character right after a bad byte is kept.
    const std::size_t n = utf8::sequenceLength(output);
    if (n == 0) {
      utf8::append(clean, utf8::kReplacement);
      output.remove_prefix(1);
    } else {
      clean.append(output.substr(0, n));
      output.remove_prefix(n);
    }
  }
  // With status 255, the rest of the object that resultBody builds takes 24 bytes, which fits in
  // the 64 set aside.
  constexpr std::size_t kRoom = 64 * 1024 - 64;  // the body's limit, less the rest of the object
  std::string quoted = quoteJson(clean);
  while (quoted.size() > kRoom) {
    // Takes as many bytes off the text as the quoted form is too long, since each byte removed
    // shortens that form by at least one. At 65600 quoted bytes against 65472 allowed, 128 go. The
    // next line steps back over continuation bytes (10xxxxxx), so that no character is cut in
    // half. An excess larger than the text leaves it empty.
    std::size_t cut = clean.size() - std::min(clean.size(), quoted.size() - kRoom);
    while (cut > 0 && (static_cast<unsigned char>(clean[cut]) & 0xC0) == 0x80) --cut;
    clean.resize(cut);
    quoted = quoteJson(clean);
  }
  return quoted;
}

// The body of a result, shared by submit and execJob. outputJson brings its own quotes, so none
// are added here.
std::string resultBody(int status, std::string_view output) {
  return "{\"status\":" + std::to_string(status) + ",\"output\":" + outputJson(output) + "}";
}

// Sends the result once, without execJob's retries, and prints nothing on success. The OUTPUT
// words arrive in `inv.reason`.
int submit(const Session& s, const Invocation& inv) {
  auto reply = call(s, "POST", "/checks/" + escapeSegment(inv.check) + "/result", resultBody(inv.status, inv.reason));
  if (Failure* f = std::get_if<Failure>(&reply)) return fail(*f);
  return 0;
}

// A job's output is kept up to the daemon's default maxOutputBytes; the daemon cuts it to its own.
constexpr std::size_t kJobOutputLimit = 65536;

// The spacing of exec's retries: the first after KORVO_RETRY_SECONDS (default 10), each next one
// that much longer, so that the three of them span about a minute.
std::chrono::milliseconds retryStep(const ClientEnvironment& env) {
  double seconds = 10;
  if (env.retrySeconds) {
    char* end = nullptr;
    const double v = std::strtod(env.retrySeconds->c_str(), &end);
    // The whole text must be a number from 0 to 3600, or the default stays: "0.5" gives 500
    // milliseconds, while "5s" and "-1" give 10 seconds. A NaN fails the comparisons and is turned
    // down too.
    if (end && *end == '\0' && v >= 0 && v <= 3600) seconds = v;
  }
  return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000));
}

// Announces the start, runs the command once, then submits its result. Trouble with the API is
// reported on stderr but does not alter the return value, so whatever started the job sees the
// job's own exit code.
int execJob(const Session& s, const Invocation& inv, const ClientEnvironment& env) {
  const std::string route = "/checks/" + escapeSegment(inv.check);
  // A start that does not get through is no reason to hold the job back: the result says it all.
  (void)call(s, "POST", route + "/start");
  const JobResult job = runJob(inv.command, kJobOutputLimit);
  // Built once before the loop, so that each attempt sends the same result and the job is never
  // run again.
  const std::string body = resultBody(job.status, job.output);
  const std::chrono::milliseconds step = retryStep(env);
  constexpr int kRetries = 3;
  for (int attempt = 0;; ++attempt) {
    auto reply = call(s, "POST", route + "/result", body);
    Failure* f = std::get_if<Failure>(&reply);
    if (!f) break;
    // Only an unreachable daemon is worth another try; a refusal such as 401 or 404 is reported at
    // once.
    if (f->code == kExitUnreachable && attempt < kRetries) {
      // With the default step the waits are 10, 20 and 30 seconds, 60 in all, between four
      // attempts.
      std::this_thread::sleep_for(step * (attempt + 1));
      continue;
    }
    const std::string tries = f->code == kExitUnreachable ? " (tried " + std::to_string(attempt + 1) + " times)" : "";
    std::fprintf(stderr, "korvo: the result of %s was not submitted: %s%s\n", inv.check.c_str(), f->line.c_str(),
                 tries.c_str());
    break;
  }
  return job.exitCode;
}

}  // namespace

// Runs one verb and returns the process's exit code. The words are parsed first, so a usage error
// is reported even where no configuration can be read.
int runClient(const std::vector<std::string>& args, const ClientEnvironment& env, const Terminal& terminal) {
  const Parsed parsed = parseArguments(args);
  if (const std::string* usage = std::get_if<std::string>(&parsed)) return fail({kExitUsage, *usage});
  const Invocation& inv = std::get<Invocation>(parsed);

  EndpointFound endpoint = findEndpoint(env);
  if (const std::string* problem = std::get_if<std::string>(&endpoint)) return fail({kExitConfiguration, *problem});
  const CredentialsFound credentials = findCredentials(env);
  if (const std::string* problem = std::get_if<std::string>(&credentials)) return fail({kExitConfiguration, *problem});

  Session s{std::get<Endpoint>(std::move(endpoint)), std::nullopt, std::nullopt};
  // When neither a problem nor credentials were found, `s.credentials` stays empty and requests go
  // out without an Authorization header, unless a token is set.
  if (const Credentials* c = std::get_if<Credentials>(&credentials)) s.credentials = *c;
  // The token is taken for exec and submit only; the other verbs keep using the credentials even
  // when KORVO_TOKEN is set. An empty token counts as none.
  const bool submits = inv.verb == Verb::Exec || inv.verb == Verb::Submit;
  if (submits && env.token && !env.token->empty()) s.token = *env.token;

  switch (inv.verb) {
    case Verb::Status: return status(s, inv, terminal);
    case Verb::Run: return run(s, inv);
    case Verb::Silence: return silence(s, inv, terminal);
    case Verb::Unsilence: return unsilence(s, inv);
    case Verb::Ack: return ack(s, inv);
    case Verb::Silences: return listSilences(s);
    case Verb::Exec: return execJob(s, inv, env);
    case Verb::Submit: return submit(s, inv);
  }
  // Each verb returns from the switch, so this is reached only by a value outside the enumeration.
  return kExitUsage;
}

}  // namespace korvo::cli
