// The control API's routes: the checks with their quiet state, running one now, silences and
// acknowledgements. Every reply is one JSON object and a line feed.
#include "api/api.hpp"

#include <algorithm>
#include <charconv>
#include <deque>

#include "config/duration.hpp"
#include "core/flat_json.hpp"
#include "core/json.hpp"
#include "core/perfdata_json.hpp"

namespace korvo {
namespace {

// Turns one request into one reply. apiReply splits the path and picks a route; the route reads or
// changes the CheckTable, QuietStore or PassiveStore it is handed, and no state is kept here
// between calls. Routes that change something check the method first, then the right to act, then
// the body, and touch a store only once the whole request has passed. Helpers hand a refusal back
// as a ready ApiReply, which the route returns as it stands. judgeToken and apiCheckIndex look
// checks up through the same findCheck, so a name means the same check there as in the routes.
constexpr std::int64_t kNsPerSec = 1'000'000'000;

// Every reply of this file is finished here, so callers pass the object without its line feed. The
// headers start empty; notAllowed adds to them afterwards.
ApiReply json(unsigned status, std::string body) {
  body.push_back('\n');
  return ApiReply{status, std::move(body), {}};
}

// The line may carry text from the request, such as an unknown field's name, so it goes through
// appendJsonString and is not pasted in raw.
ApiReply error(unsigned status, std::string_view line) {
  std::string body = "{\"error\":";
  appendJsonString(body, line);
  body.push_back('}');
  return json(status, std::move(body));
}

ApiReply notAllowed(std::string_view allow) {
  ApiReply r = error(405, "method not allowed; use " + std::string(allow));
  r.headers.emplace_back("Allow", std::string(allow));
  return r;
}

// A time in seconds since the epoch as an RFC 3339 text; null when there is none.
void appendTime(std::string& out, std::string_view name, std::optional<std::int64_t> t) {
  // appendJsonField writes the name only, so exactly one value has to follow on each path, here
  // null or a quoted time.
  appendJsonField(out, name);
  if (!t) {
    out += "null";
    return;
  }
  out.push_back('"');
  out += rfc3339(*t);
  out.push_back('"');
}

// The id is written by hand as the first field; the helpers put the commas before the later ones.
// "actions" appears only when true, so a reader must take its absence as false.
void appendSilence(std::string& out, const Silence& s) {
  out += "{\"id\":" + std::to_string(s.id);
  appendJsonText(out, "check", s.check);
  appendTime(out, "until", s.until);
  appendJsonText(out, "reason", s.reason);
  appendJsonText(out, "by", s.by);
  appendTime(out, "created", s.created);
  if (s.actions) out += ",\"actions\":true";
  out.push_back('}');
}

void appendAck(std::string& out, const Acknowledgement& a) {
  out.push_back('{');
  appendJsonText(out, "check", a.check);
  appendJsonText(out, "file", a.file);
  appendJsonNumber(out, "status", a.status);
  appendJsonText(out, "reason", a.reason);
  appendJsonText(out, "by", a.by);
  appendTime(out, "created", a.created);
  appendTime(out, "until", a.until);
  out.push_back('}');
}

// Returns a reference, so an index past the policies gives a static empty string, which outlives
// the call as a local one would not.
const std::string& fileOf(const CheckTable& table, std::size_t i) {
  static const std::string none;
  return i < table.policies().size() ? table.policies()[i].file : none;
}

// Seconds until the scheduler starts the check: a pass each second adds one to Counter, and the
// check starts at the pass that finds it at its interval less one.
std::int64_t nextRunIn(const CheckTable& table, std::size_t i) {
  // With an interval of 60 and a Counter of 10, the 50th pass from now finds 59 and starts the
  // check, so the answer is 50. While a retry is awaited the shorter or longer retryInterval
  // counts instead: 10 with a Counter of 4 gives 6. A Counter already past the interval gives 0,
  // not a negative time.
  const config& c = table.read(i);
  std::int64_t interval = c.Interval;
  if (i < table.policies().size() && table.policies()[i].retryInterval > 0 && table.policies()[i].waiting())
    interval = table.policies()[i].retryInterval;
  return std::max<std::int64_t>(interval - c.Counter, 0);
}

// A passive check's ttl and the seconds until it runs out, after its other fields.
void appendTtl(std::string& out, const CheckTable& table, const PassiveStore* passive, std::size_t i,
               std::int64_t now) {
  // Only a passive check gets these fields; for others nothing is written, not even null. Without
  // a clock for the check the deadline is a full ttl from now: a ttlNs of 90,000,000,000 gives a
  // ttl of 90 and an expiry at now + 90. A deadline already past keeps its time in "expires",
  // while "expiresIn" stops at 0.
  const CheckPolicy& p = table.policies()[i];
  if (!p.passive()) return;
  const std::int64_t ttlNs = p.extras->ttlNs;
  appendJsonNumber(out, "ttl", ttlNs / kNsPerSec);
  const PassiveClock* c = passive ? passive->clockOf(table.idAt(i)) : nullptr;
  const std::int64_t deadline = c ? c->deadlineMs(ttlNs) / 1000 : now + ttlNs / kNsPerSec;
  appendTime(out, "expires", deadline);
  appendJsonNumber(out, "expiresIn", std::max<std::int64_t>(deadline - now, 0));
}

// Writes one check as an object. All the quiet lookups take the same now, so silence,
// acknowledgement and suppression are judged at one instant. The silence is looked up by Name and
// file, the acknowledgement by the check's id.
void appendCheck(std::string& out, const CheckTable& table, const QuietStore& quiet, const CheckHistory* history,
                 std::size_t i, std::int64_t now, const PassiveStore* passive) {
  const config& c = table.read(i);
  const std::string& file = fileOf(table, i);
  const CheckTable::Id id = table.idAt(i);
  out.push_back('{');
  appendJsonText(out, "name", c.Name);
  appendJsonText(out, "file", file);
  appendJsonNumber(out, "status", c.CurrentStatus);
  appendJsonNumber(out, "confirmed", c.Status);
  appendJsonText(out, "output", c.Output);
  appendJsonNumber(out, "interval", c.Interval);
  // Computed once, so that nextRun is exactly now + nextRunIn in the same reply.
  const std::int64_t in = nextRunIn(table, i);
  appendTime(out, "nextRun", now + in);
  appendJsonNumber(out, "nextRunIn", in);
  appendJsonField(out, "silence");
  if (const Silence* s = quiet.silenceFor(c.Name, file, now)) {
    appendSilence(out, *s);
  } else {
    out += "null";
  }
  appendJsonField(out, "acknowledgement");
  if (const Acknowledgement* a = quiet.ackFor(id, now)) {
    appendAck(out, *a);
  } else {
    out += "null";
  }
  appendJsonField(out, "suppressed");
  const std::optional<Suppression> s = quiet.suppression(id, c.Name, file, now);
  if (!s) {
    out += "null";
  } else {
    out += s->kind == Suppression::Kind::Silenced ? "\"silenced\"" : "\"acknowledged\"";
  }
  // Without a history the field is left out altogether; with one that knows nothing of this check
  // it is null.
  if (history) {
    const StatusSince* since = history->sinceFor(id);
    appendTime(out, "since", since ? std::optional(since->at) : std::nullopt);
  }
  // appendLabelsAndPerfdata writes its fields without a leading comma, so the comma is put here.
  out.push_back(',');
  appendLabelsAndPerfdata(out, table.policies()[i], table.stats()[i]);
  appendTtl(out, table, passive, i, now);
  out.push_back('}');
}

ApiReply historyReply(const CheckTable& table, const CheckHistory* history, std::size_t i) {
  std::string out = "{";
  appendJsonText(out, "check", table.read(i).Name);
  appendJsonText(out, "file", fileOf(table, i));
  appendJsonField(out, "events");
  out.push_back('[');
  // No history, or no events for this check, still gives a 200 with an empty "events" list: the
  // check itself was found.
  const EventLog* events = history ? history->eventsFor(table.idAt(i)) : nullptr;
  if (events) {
    bool first = true;
    for (const EventLog::View e : *events) {
      if (!first) out.push_back(',');
      first = false;
      out.push_back('{');
      appendTime(out, "at", e.at);
      // e.fields is ready JSON text that is pasted in as it is, so the comma after "at" has to be
      // written by hand.
      out.push_back(',');
      out += e.fields;
      out.push_back('}');
    }
  }
  out += "]}";
  return json(200, std::move(out));
}

// Builds the list for the indexes in which, in their order. control tells the caller whether it
// may change things: the full list passes it, while a reply about a single check passes nullopt
// and the field is left out.
ApiReply checksReply(const CheckTable& table, const QuietStore& quiet, const CheckHistory* history,
                     const std::vector<std::size_t>& which, std::int64_t now, std::optional<bool> control,
                     const PassiveStore* passive) {
  std::string out = "{\"checks\":[";
  // About 400 bytes a check is only an estimate to save regrowing; longer text still fits, as the
  // string grows.
  out.reserve(which.size() * 400 + 32);
  for (std::size_t k = 0; k < which.size(); ++k) {
    if (k) out.push_back(',');
    appendCheck(out, table, quiet, history, which[k], now, passive);
  }
  out.push_back(']');
  if (control) out += *control ? ",\"control\":true" : ",\"control\":false";
  out.push_back('}');
  return json(200, std::move(out));
}

// The check a path or a body names: by its file name (unique in the check directory), or else
// by its Name, which must be borne by one check only.
struct Named {
  // Exactly one of the two is set: the index when one check fits, else the 404 or 409 to return.
  std::optional<std::size_t> index;
  std::optional<ApiReply> refusal;
};
Named findCheck(const CheckTable& table, std::string_view name) {
  std::vector<std::size_t> byName;
  for (std::size_t i = 0; i < table.size(); ++i) {
    // A file name wins at once, even over Name matches found earlier in the loop. If check 0 has
    // the Name "disk" and check 3 has the file "disk", the answer is 3. Name matches are therefore
    // only collected here and judged after the loop.
    if (fileOf(table, i) == name) return {i, std::nullopt};
    if (table.read(i).Name == name) byName.push_back(i);
  }
  if (byName.empty()) return {std::nullopt, error(404, "check " + quoted(name) + " not found")};
  if (byName.size() == 1) return {byName.front(), std::nullopt};
  // Several checks bear the name: acting on the first would be a guess, so a 409 lists them all.
  // The files come twice, within the sentence for people and as an array for programs.
  std::string line = std::to_string(byName.size()) + " checks are named " + std::string(name) + ": ";
  std::string files = "[";
  for (std::size_t k = 0; k < byName.size(); ++k) {
    if (k) {
      line += ", ";
      files.push_back(',');
    }
    line += fileOf(table, byName[k]);
    appendJsonString(files, fileOf(table, byName[k]));
  }
  line += "; name one by its file";
  files.push_back(']');
  std::string body = "{\"error\":";
  appendJsonString(body, line);
  body += ",\"files\":" + files + "}";
  return {std::nullopt, json(409, std::move(body))};
}

// The body's fields, each of the kinds allowed; one line saying what is wrong otherwise.
struct Fields {
  // An unset field was absent or null; an empty string was given as such. Routes that need a field
  // test for both where it matters.
  std::optional<std::string> check, duration, reason;
  bool actions = false;
};
std::optional<std::string> readFields(std::string_view body, std::initializer_list<std::string_view> allowed,
                                      Fields& out) {
  // An empty body is an empty object: every field of these routes but one is optional.
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return std::nullopt;
  FlatParse parsed = parseFlatObject(body);
  if (parsed.error) return "bad JSON: " + *parsed.error;
  // The name is tested before the value, so an unknown field is refused even when it is null. A
  // known field that is null counts as not given.
  for (auto& [name, value] : parsed.object.fields) {
    if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) return "unknown field " + quoted(name);
    if (value.kind == FlatValue::Kind::Null) continue;
    if (name == "actions") {
      if (value.kind != FlatValue::Kind::Bool) return "field \"actions\" must be true or false";
      out.actions = value.boolean;
      continue;
    }
    if (value.kind != FlatValue::Kind::String) return "field " + quoted(name) + " must be a string";
    // Whatever is neither "check" nor "duration" lands in reason. A new string field added to a
    // route's allowed list needs its own case here, or it would overwrite the reason.
    std::optional<std::string>& slot = name == "check" ? out.check : name == "duration" ? out.duration : out.reason;
    slot = std::move(value.text);
  }
  return std::nullopt;
}

// The end of a quiet `text` long from `now`, or the 400 that says why it cannot be.
struct Until {
  // Means something only while refusal is empty.
  std::int64_t at = 0;
  std::optional<ApiReply> refusal;
};
Until untilOf(const std::string& text, const ApiSettings& settings, std::int64_t now) {
  // Fractions of a second are dropped before the test, so a duration under one second comes out as
  // 0 and is refused. One of exactly maxSilenceSec is still accepted.
  const std::optional<std::int64_t> sec = silenceDurationSec(text);
  if (!sec) return {0, error(400, "duration " + quoted(text) + " is not a duration")};
  if (*sec < 1) return {0, error(400, "duration " + text + " is shorter than 1s")};
  if (*sec > settings.maxSilenceSec)
    return {0, error(400, "duration " + text + " is longer than maxSilence " + settings.maxSilenceText)};
  return {now + *sec, std::nullopt};
}

// Splits at slashes and drops empty parts, so "/checks//disk/" gives "checks" and "disk". The
// parts are views into path, which must outlive them. Nothing is decoded here.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    if (path.front() == '/') {
      path.remove_prefix(1);
      continue;
    }
    const std::size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
  }
  return out;
}

ApiReply forbidden() { return error(403, "this user may not change anything"); }

ApiReply silencesRoute(CheckTable& table, QuietStore& quiet, const ApiSettings& settings, const ApiRequester& who,
                       const ApiRequest& req) {
  if (req.method == "GET" || req.method == "HEAD") {
    std::string out = "{\"silences\":[";
    bool first = true;
    for (const Silence& s : quiet.silences()) {
      // A silence is over at its until second itself, not one later; silenceRoute uses the same
      // bound, so what is not listed cannot be deleted either.
      if (s.until <= req.now) continue;
      if (!first) out.push_back(',');
      first = false;
      appendSilence(out, s);
    }
    out += "]}";
    return json(200, std::move(out));
  }
  if (req.method != "POST") return notAllowed("GET, HEAD, POST");
  if (!who.mayAct) return forbidden();
  Fields f;
  if (auto problem = readFields(req.body, {"check", "duration", "reason", "actions"}, f)) return error(400, *problem);
  if (!f.check || f.check->empty()) return error(400, "check is required (a check's name or file, or \"*\")");
  if (!f.duration) return error(400, "duration is required");
  // The lookup only makes sure that the text names one check; the silence keeps the text as given,
  // not the index. "*" is no check's name to look up, so it skips this step.
  if (*f.check != "*") {
    Named named = findCheck(table, *f.check);
    if (named.refusal) return std::move(*named.refusal);
  }
  Until until = untilOf(*f.duration, settings, req.now);
  if (until.refusal) return std::move(*until.refusal);
  std::string out;
  // The check's text is moved out here, at its last use. The reply shows the silence as the store
  // returned it, with the id that a later DELETE needs.
  appendSilence(out, quiet.addSilence(std::move(*f.check), until.at, f.reason.value_or(""), who.by, req.now, f.actions));
  return json(201, std::move(out));
}

ApiReply silenceRoute(QuietStore& quiet, const ApiRequester& who, const ApiRequest& req, std::string_view idText) {
  std::uint64_t id = 0;
  // The whole text must be digits: "12x" stops early and a number too large for 64 bits fails, and
  // both end in the 404 that quotes the text. "007" is read as 7, and 0 is a number but no valid
  // id.
  const auto [end, ec] = std::from_chars(idText.data(), idText.data() + idText.size(), id);
  const bool numeric = ec == std::errc() && end == idText.data() + idText.size();
  const bool valid = numeric && id > 0;
  if (req.method != "DELETE") return notAllowed("DELETE");
  if (!who.mayAct) return forbidden();
  std::optional<Silence> gone;
  if (valid) {
    // An expired silence is gone already, even before the pass that drops it.
    const auto& all = quiet.silences();
    const auto it = std::find_if(all.begin(), all.end(), [&](const Silence& s) { return s.id == id; });
    // The until test comes before removeSilence because it points into the list that the call
    // changes.
    if (it != all.end() && it->until > req.now) gone = quiet.removeSilence(id);
  }
  if (!gone) return error(404, "no silence with id " + (numeric ? std::to_string(id) : quoted(idText)));
  std::string out;
  appendSilence(out, *gone);
  return json(200, std::move(out));
}

ApiReply ackRoute(CheckTable& table, QuietStore& quiet, const ApiSettings& settings, const ApiRequester& who,
                  const ApiRequest& req, std::size_t i) {
  if (req.method != "POST" && req.method != "DELETE") return notAllowed("POST, DELETE");
  if (!who.mayAct) return forbidden();
  const config& c = table.read(i);
  const CheckTable::Id id = table.idAt(i);
  if (req.method == "DELETE") {
    // Asked with req.now first, so an acknowledgement that no longer holds at that time gives the
    // 404, even if the store still has it.
    const bool held = quiet.ackFor(id, req.now) != nullptr;
    std::optional<Acknowledgement> gone = held ? quiet.removeAck(id) : std::nullopt;
    if (!gone) return error(404, "check " + c.Name + " has no acknowledgement");
    std::string out;
    appendAck(out, *gone);
    return json(200, std::move(out));
  }
  Fields f;
  if (auto problem = readFields(req.body, {"reason", "duration"}, f)) return error(400, *problem);
  // Without a duration this stays nullopt: the acknowledgement has no end time and the reply shows
  // "until" as null.
  std::optional<std::int64_t> until;
  if (f.duration) {
    Until u = untilOf(*f.duration, settings, req.now);
    if (u.refusal) return std::move(*u.refusal);
    until = u.at;
  }
  // Judged after the body, so a malformed request gets its 400 even when the check is OK. The
  // status tested is CurrentStatus, the same one that is stored in the acknowledgement.
  if (c.CurrentStatus == 0) return error(409, "check " + c.Name + " is OK: nothing to acknowledge");
  Acknowledgement ack{c.Name, fileOf(table, i), c.CurrentStatus, f.reason.value_or(""), who.by, req.now, until};
  std::string out;
  appendAck(out, quiet.acknowledge(id, std::move(ack)));
  return json(201, std::move(out));
}

// A result or a start for a passive check; the loop judges it after the reply.
ApiReply passiveRoute(const CheckTable& table, const ApiSettings& settings, const ApiRequester& who,
                      const ApiRequest& req, std::size_t i, bool result, PassiveStore* passive) {
  if (req.method != "POST") return notAllowed("POST");
  if (!who.mayAct) return forbidden();
  const config& c = table.read(i);
  if (passive == nullptr || !table.policies()[i].passive()) {
    return error(409, "check " + c.Name + " runs a plugin: it takes no results from outside");
  }
  // The request's time is in whole seconds, so the milliseconds handed to the store are always a
  // multiple of 1000.
  const std::int64_t nowMs = req.now * 1000;
  if (!result) {
    // A start carries nothing but its time; a body sent with it is not read.
    passive->start(table.idAt(i), nowMs);
  } else {
    // A blank body is read as an empty object, so it gets "status is required" and not a JSON
    // error.
    const bool blank = req.body.find_first_not_of(" \t\r\n") == std::string_view::npos;
    FlatParse parsed = parseFlatObject(blank ? std::string_view("{}") : req.body);
    if (parsed.error) return error(400, "bad JSON: " + *parsed.error);
    std::optional<std::int64_t> status;
    std::string output;
    for (auto& [name, value] : parsed.object.fields) {
      if (name == "status") {
        // A null, a string or a number that integer() cannot give as a whole one leaves status
        // unset, and the same 400 covers these and values outside 0 to 255. Unlike "output", a
        // null here is not taken as absent.
        status = value.kind == FlatValue::Kind::Number ? value.integer() : std::nullopt;
        if (!status || *status < 0 || *status > 255) return error(400, "field \"status\" must be a whole number from 0 to 255");
      } else if (name == "output") {
        if (value.kind == FlatValue::Kind::Null) continue;
        if (value.kind != FlatValue::Kind::String) return error(400, "field \"output\" must be a string");
        output = std::move(value.text);
      } else {
        return error(400, "unknown field " + quoted(name));
      }
    }
    if (!status) return error(400, "status is required");
    // With a limit of 5 bytes, "abcd" followed by a two-byte character is 6 long. Byte 5 is the
    // second half of that character, so the cut moves back to 4 and "abcd" is left. Reading
    // output[cut] is in range because the text is longer than the limit.
    if (output.size() > settings.maxOutputBytes) {
      // The text came as well-formed UTF-8: it is cut at a character's end.
      std::size_t cut = settings.maxOutputBytes;
      while (cut > 0 && (static_cast<unsigned char>(output[cut]) & 0xC0) == 0x80) --cut;
      output.resize(cut);
    }
    // Reached only after every field has passed, so a refused body leaves the store untouched.
    passive->submit({table.idAt(i), static_cast<std::int32_t>(*status), std::move(output)}, nowMs);
  }
  std::string out = "{";
  appendJsonText(out, "check", c.Name);
  appendJsonText(out, "file", fileOf(table, i));
  out += result ? ",\"accepted\":\"result\"}" : ",\"accepted\":\"start\"}";
  // 202, as the result is only taken in here and judged later.
  return json(202, std::move(out));
}

ApiReply checksRoute(CheckTable& table, QuietStore& quiet, const CheckHistory* history, const ApiSettings& settings,
                     const ApiRequester& who, const ApiRequest& req, const std::vector<std::string_view>& parts,
                     PassiveStore* passive) {
  if (parts.size() == 1) {
    if (req.method != "GET" && req.method != "HEAD") return notAllowed("GET, HEAD");
    std::vector<std::size_t> all(table.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    return checksReply(table, quiet, history, all, req.now, who.mayAct, passive);
  }
  if (parts.size() > 3) return error(404, "no such route");
  const bool submission = parts.size() == 3 && (parts[2] == "result" || parts[2] == "start");
  // An unknown action is refused before the check is looked up, so it reads "no such route"
  // whether or not the check exists.
  if (parts.size() == 3 && parts[2] != "run" && parts[2] != "ack" && parts[2] != "history" && !submission)
    return error(404, "no such route");
  Named named = findCheck(table, parts[1]);
  if (named.refusal) return std::move(*named.refusal);
  // Without a refusal the index is set, so it can be read without a test.
  const std::size_t i = *named.index;
  if (parts.size() == 2) {
    if (req.method != "GET" && req.method != "HEAD") return notAllowed("GET, HEAD");
    return checksReply(table, quiet, history, {i}, req.now, std::nullopt, passive);
  }
  if (parts[2] == "history") {
    if (req.method != "GET" && req.method != "HEAD") return notAllowed("GET, HEAD");
    return historyReply(table, history, i);
  }
  if (parts[2] == "ack") return ackRoute(table, quiet, settings, who, req, i);
  if (submission) return passiveRoute(table, settings, who, req, i, parts[2] == "result", passive);
  // Only "run" is left here, as every other third part has returned above. A new action has to be
  // handled before this line, or it would start the check.
  if (req.method != "POST") return notAllowed("POST");
  if (!who.mayAct) return forbidden();
  // What the status page's "Run now" does: a Counter at Interval starts the check at the next pass.
  table.edit(i).Counter = table.read(i).Interval;
  // Built after the edit, so its next run is worked out from the new Counter.
  return checksReply(table, quiet, history, {i}, req.now, std::nullopt, passive);
}

}  // namespace

// Returns whole seconds, or nullopt for text that is no duration. "1d12h" gives 1 day and a rest
// of 12h, so 86400 + 43200 = 129600; "7d" has no rest and gives 604800. Empty text, a bare "d" and
// a sign before either part are refused. The cap of 100000 days keeps the sum far from overflow.
// Zero is allowed here and refused by untilOf.
std::optional<std::int64_t> silenceDurationSec(std::string_view text) {
  // Days first ("7d", "1d12h"): the interval grammar stops at hours.
  std::int64_t days = 0;
  const std::size_t d = text.find('d');
  if (d != std::string_view::npos) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + d, days);
    if (ec != std::errc() || end != text.data() + d || d == 0 || text[0] == '-' || days > 100000) return std::nullopt;
    text.remove_prefix(d + 1);
  }
  std::int64_t ns = 0;
  if (!text.empty()) {
    const std::optional<std::int64_t> rest = parseDurationNs(text);
    if (!rest || *rest < 0 || text[0] == '+' || text[0] == '-') return std::nullopt;
    ns = *rest;
  } else if (d == std::string_view::npos) {
    return std::nullopt;
  }
  return days * 86400 + ns / kNsPerSec;
}

// Covers the methods by which the routes change something; a route that changes things by another
// method must be added here.
bool apiChanges(std::string_view method) { return method == "POST" || method == "DELETE"; }


// Looks at the shape of the path only: whether the check exists, or is passive, is not asked. The
// returned view points into path, not into the local vector, so it holds as long as the caller's
// path does.
std::optional<std::string_view> submissionTarget(std::string_view method, std::string_view path) {
  if (method != "POST") return std::nullopt;
  const std::vector<std::string_view> parts = segments(path);
  if (parts.size() != 3 || parts[0] != "checks" || (parts[2] != "result" && parts[2] != "start")) return std::nullopt;
  return parts[1];
}

bool tokenMatches(std::string_view given, std::string_view secret) {
  // An empty secret means that no token is set, so nothing matches it. This also keeps the modulo
  // below from dividing by zero.
  if (secret.empty()) return false;
  // Every byte of `given` is compared, against the secret over and over, so that the time
  // tells only the length the caller sent.
  unsigned char diff = given.size() == secret.size() ? 0 : 1;
  for (std::size_t k = 0; k < given.size(); ++k) {
    // Differences are gathered without leaving the loop early. A given "abab" against the secret
    // "ab" finds no differing byte, but the length test has already set diff to 1, so it is
    // refused.
    diff |= static_cast<unsigned char>(given[k] ^ secret[k % secret.size()]);
  }
  return diff == 0 && !given.empty();
}

// Allowed needs a name that fits exactly one check and that check's own token. A right token with
// an unknown or ambiguous name therefore gives OtherCheck, not Allowed.
TokenVerdict judgeToken(const CheckTable& table, std::string_view name, std::string_view token) {
  const std::optional<std::size_t> i = findCheck(table, name).index;
  if (i && tokenMatches(token, table.policies()[*i].extras->token)) return TokenVerdict::Allowed;
  bool other = false;
  // tokenMatches stands before "|| other" so that it runs for each policy; the other way round,
  // the first match would end the comparing and show in the time taken.
  for (const CheckPolicy& p : table.policies()) other = tokenMatches(token, p.extras->token) || other;
  return other ? TokenVerdict::OtherCheck : TokenVerdict::Unknown;
}

// nullopt covers both no such check and a Name that several checks share.
std::optional<std::size_t> apiCheckIndex(const CheckTable& table, std::string_view name) {
  return findCheck(table, name).index;
}

ApiReply apiReply(CheckTable& table, QuietStore& quiet, const ApiSettings& settings, const ApiRequester& who,
                  const ApiRequest& req, PassiveStore* passive, const CheckHistory* history) {
  // Comes before any routing, so a body over the limit gets 413 whatever the path or method.
  // passive and history may both be null: submissions then get a 409 and events come out empty.
  if (req.bodyTooLarge) return error(413, "request body larger than 64 KiB");
  const std::vector<std::string_view> parts = segments(req.path);
  if (parts.empty()) return error(404, "no such route");
  if (parts[0] == "checks") return checksRoute(table, quiet, history, settings, who, req, parts, passive);
  if (parts[0] == "silences" && parts.size() == 1) return silencesRoute(table, quiet, settings, who, req);
  if (parts[0] == "silences" && parts.size() == 2) return silenceRoute(quiet, who, req, parts[1]);
  return error(404, "no such route");
}

}  // namespace korvo
