// The control API's replies, request by request, on a small table and quiet store.
#include "api/api.hpp"

#include <gtest/gtest.h>

#include "core/flat_json.hpp"

#include "support/check_records.hpp"

namespace korvo {
namespace {

using testing::inFile;

// Half an hour before midnight, so a silence of 30m ends at 2027-01-02T00:00:00Z and the expected
// times also cover the step into the next day.
constexpr std::int64_t kNow = 1'798'846'200;  // 2027-01-01T23:30:00Z

// With 48 of the 60 seconds counted, 12 remain: hence the nextRunIn of 12 and the nextRun of
// 23:30:12 in the expected replies. Both status fields get the same value, so a reply shows equal
// "status" and "confirmed".
config check(std::string name, std::int32_t status) {
  config c;
  c.Name = std::move(name);
  c.Interval = 60;
  c.Counter = 48;
  c.Status = status;
  c.CurrentStatus = status;
  c.Output = "output of " + c.Name;
  return c;
}

// Kept apart from the gtest class so that a test can also build further copies of its own. The
// rows are 0 for disk, 1 and 2 for the two checks named dup, and 3 for ok; tests address them by
// these numbers, so a new row belongs at the end.
struct ApiFixture {
  ApiFixture() {
    table.append(check("disk", 2), inFile("disk.ini"));
    table.append(check("dup", 1), inFile("a.ini"));
    table.append(check("dup", 1), inFile("b.ini"));
    table.append(check("ok", 0), inFile("ok.ini"));
  }

  // Requests work on the fixture's own table and store, so within one test each call sees what
  // earlier ones changed. The time is an argument, which lets a test step forward and back without
  // waiting. No passive store or history is passed; a test that needs them calls apiReply itself.
  ApiReply call(std::string_view method, std::string_view path, std::string_view body = {}, bool mayAct = true,
                std::int64_t now = kNow) {
    return apiReply(table, quiet, settings, ApiRequester{mayAct, "alice"}, ApiRequest{method, path, body, false, now});
  }

  CheckTable table;
  QuietStore quiet;
  // The longest silence is given twice, as 604800 seconds and as the text that error messages
  // quote ("longer than maxSilence 7d"). Change both together.
  ApiSettings settings{"/api", 7 * 86400, "7d"};
};

class Api : public ::testing::Test, protected ApiFixture {};

// One request and what its reply must show. An empty `has` is found in any body, so it asks
// nothing of the text.
struct Case {
  const char* method;
  const char* path;
  const char* body;
  unsigned status;
  const char* has;  // a part of the reply body
};

TEST_F(Api, AnswersEachRouteWithGoodAndBadInput) {
  // The expected times follow from kNow: 1d12h is 129600 seconds, which leads from 23:30 on 1
  // January to 11:30 on 3 January. The limits are tried on both sides: 7d is accepted and 7d1s
  // refused, 1s is accepted and 500ms refused. In the raw strings a backslash before a quote is a
  // real character, matching the escaped quote in the JSON reply.
  const Case cases[] = {
      // Reading.
      {"GET", "/checks", "", 200, R"("name":"disk","file":"disk.ini","status":2,"confirmed":2)"},
      {"GET", "/checks", "", 200, R"("interval":60,"nextRun":"2027-01-01T23:30:12Z","nextRunIn":12)"},
      {"GET", "/checks", "", 200, R"("silence":null,"acknowledgement":null,"suppressed":null,"labels":{},"perfdata":[]})"},
      {"GET", "/checks", "", 200, R"(],"control":true})"},
      {"GET", "/checks/disk", "", 200, R"({"checks":[{"name":"disk")"},
      {"GET", "/checks/disk.ini", "", 200, R"({"checks":[{"name":"disk")"},
      {"GET", "/checks/a.ini", "", 200, R"("file":"a.ini")"},
      {"GET", "/checks/dup", "", 409,
       R"({"error":"2 checks are named dup: a.ini, b.ini; name one by its file","files":["a.ini","b.ini"]})"},
      {"GET", "/checks/nope", "", 404, R"({"error":"check \"nope\" not found"})"},
      {"GET", "/silences", "", 200, R"({"silences":[]})"},
      {"GET", "/", "", 404, "no such route"},
      {"GET", "/checks/disk/other", "", 404, "no such route"},
      {"GET", "/checks/disk/run/x", "", 404, "no such route"},
      {"GET", "/nothing", "", 404, "no such route"},
      // Methods.
      {"PUT", "/checks", "", 405, "GET, HEAD"},
      {"POST", "/checks/disk", "", 405, "GET, HEAD"},
      {"GET", "/checks/disk/run", "", 405, "POST"},
      {"GET", "/checks/disk/ack", "", 405, "POST, DELETE"},
      {"DELETE", "/silences", "", 405, "GET, HEAD, POST"},
      {"GET", "/silences/1", "", 405, "DELETE"},
      // Running now.
      {"POST", "/checks/disk/run", "", 200, R"("nextRunIn":0)"},
      {"POST", "/checks/dup/run", "", 409, "name one by its file"},
      {"POST", "/checks/nope/run", "", 404, "not found"},
      // Silences: good.
      {"POST", "/silences", R"({"check":"disk","duration":"30m","reason":"reboot"})", 201,
       R"({"id":1,"check":"disk","until":"2027-01-02T00:00:00Z","reason":"reboot","by":"alice","created":"2027-01-01T23:30:00Z"})"},
      {"POST", "/silences", R"({"check":"*","duration":"7d"})", 201, R"("check":"*","until":"2027-01-08T23:30:00Z","reason":"")"},
      {"POST", "/silences", R"({"check":"b.ini","duration":"1d12h","reason":null})", 201, R"("until":"2027-01-03T11:30:00Z")"},
      {"POST", "/silences", R"( { "duration" : "1s" , "check" : "ok" } )", 201, R"("until":"2027-01-01T23:30:01Z")"},
      {"POST", "/silences", R"({"check":"disk","duration":"1h","actions":true})", 201, R"("actions":true})"},
      // Silences: bad.
      {"POST", "/silences", R"({"check":"disk"})", 400, R"({"error":"duration is required"})"},
      {"POST", "/silences", R"({"check":"disk","duration":"3x"})", 400, R"(duration \"3x\" is not a duration)"},
      {"POST", "/silences", R"({"check":"disk","duration":"30d"})", 400, "duration 30d is longer than maxSilence 7d"},
      {"POST", "/silences", R"({"check":"disk","duration":"7d1s"})", 400, "longer than maxSilence 7d"},
      {"POST", "/silences", R"({"check":"disk","duration":"500ms"})", 400, "duration 500ms is shorter than 1s"},
      {"POST", "/silences", R"({"check":"disk","duration":"-5m"})", 400, "is not a duration"},
      {"POST", "/silences", R"({"check":"disk","duration":"0"})", 400, "shorter than 1s"},
      {"POST", "/silences", R"({"check":"disk","duration":30})", 400, R"(field \"duration\" must be a string)"},
      {"POST", "/silences", R"({"check":"disk","duration":"1m","actions":"yes"})", 400, R"(field \"actions\" must be true or false)"},
      {"POST", "/silences", R"({"check":"disk","duration":"1m","reason":true})", 400, R"(field \"reason\" must be a string)"},
      {"POST", "/silences", R"({"check":"disk","duration":"1m","foo":1})", 400, R"(unknown field \"foo\")"},
      {"POST", "/silences", R"({"check":"disk","duration":"1m","check":"ok"})", 400, "given twice"},
      {"POST", "/silences", R"({"check":"disk",)", 400, "bad JSON"},
      {"POST", "/silences", R"(["disk"])", 400, "bad JSON: expected a JSON object"},
      {"POST", "/silences", "{\"check\":\"di\xffsk\",\"duration\":\"1m\"}", 400, "invalid UTF-8"},
      {"POST", "/silences", R"({"duration":"1m"})", 400, "check is required"},
      {"POST", "/silences", R"({"check":"nope","duration":"1m"})", 404, R"(check \"nope\" not found)"},
      {"POST", "/silences", R"({"check":"dup","duration":"1m"})", 409, R"("files":["a.ini","b.ini"])"},
      {"DELETE", "/silences/99", "", 404, R"({"error":"no silence with id 99"})"},
      {"DELETE", "/silences/x", "", 404, R"(no silence with id \"x\")"},
      {"POST", "/silences", "{\"check\":\"disk\",\"duration\":\"1m\",\"a\\nb\":1}", 400, R"(unknown field \"a\\nb\")"},
      {"DELETE", "/silences/0", "", 404, "no silence with id 0"},
      // Acknowledgements.
      {"POST", "/checks/disk/ack", R"({"reason":"known"})", 201,
       R"({"check":"disk","file":"disk.ini","status":2,"reason":"known","by":"alice","created":"2027-01-01T23:30:00Z","until":null})"},
      {"POST", "/checks/a.ini/ack", "", 201, R"("file":"a.ini","status":1,"reason":"")"},
      {"POST", "/checks/b.ini/ack", R"({"duration":"4h"})", 201, R"("until":"2027-01-02T03:30:00Z")"},
      {"POST", "/checks/ok/ack", "", 409, R"({"error":"check ok is OK: nothing to acknowledge"})"},
      {"POST", "/checks/disk/ack", R"({"reason":5})", 400, "must be a string"},
      {"POST", "/checks/disk/ack", R"({"until":"1h"})", 400, R"(unknown field \"until\")"},
      {"POST", "/checks/disk/ack", R"({"duration":"8d"})", 400, "longer than maxSilence"},
      {"POST", "/checks/dup/ack", "", 409, "name one by its file"},
      {"DELETE", "/checks/ok/ack", "", 404, R"({"error":"check ok has no acknowledgement"})"},
      {"DELETE", "/checks/nope/ack", "", 404, "not found"},
  };
  for (const Case& c : cases) {
    // On a shared fixture the results would hang on the order of the rows: the silence expected
    // with id 1 would get another id if a row above it had already created one, and an
    // acknowledgement made by one row could be found by a later DELETE.
    ApiFixture fresh;  // each request against the same starting point
    const ApiReply r = fresh.call(c.method, c.path, c.body);
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_NE(r.body.find(c.has), std::string::npos) << r.body;
    ASSERT_FALSE(r.body.empty());
    EXPECT_EQ(r.body.back(), '\n');
    // The flat reader knows null, booleans, numbers and strings, but no lists. A body with a '['
    // in it is therefore let through unparsed, and the others, such as errors and single silences,
    // must read as one flat object.
    EXPECT_FALSE(parseFlatObject(r.body).error && r.body.find('[') == std::string::npos) << r.body;
    // HTTP requires a 405 to name the permitted methods in an Allow header. The rows above look
    // for the methods in the body; this looks for the header.
    if (r.status == 405) {
      ASSERT_EQ(r.headers.size(), 1u);
      EXPECT_EQ(r.headers[0].first, "Allow");
    }
  }
}

TEST_F(Api, ReadOnlyRequesterIsRefusedOnEveryChangingRouteAndChangesNothing) {
  // The silence gets id 1 and disk gets an acknowledgement, so both DELETE requests below aim at
  // something that exists. The refusal then comes from the missing right and not from a missing
  // target.
  quiet.addSilence("disk", kNow + 60, "", "bob", kNow);
  quiet.acknowledge(table.idAt(0), Acknowledgement{"disk", "disk.ini", 2, "", "bob", kNow, std::nullopt});
  // Taken after the setup, which changes the store itself. From here on an equal version means
  // that no request altered a silence or an acknowledgement.
  const std::uint64_t version = quiet.version();
  // The counter decides when the check runs next, so it would give away a run request that was
  // carried out in spite of the 403.
  const std::int32_t counter = table.read(0).Counter;
  const Case cases[] = {
      {"POST", "/checks/disk/run", "", 403, ""},
      {"POST", "/silences", R"({"check":"disk","duration":"1m"})", 403, ""},
      {"DELETE", "/silences/1", "", 403, ""},
      {"POST", "/checks/disk/ack", "", 403, ""},
      {"DELETE", "/checks/disk/ack", "", 403, ""},
  };
  for (const Case& c : cases) {
    const ApiReply r = call(c.method, c.path, c.body, false);
    EXPECT_EQ(r.status, 403u) << c.method << " " << c.path;
  }
  EXPECT_EQ(quiet.version(), version);
  EXPECT_EQ(table.read(0).Counter, counter);
  // Reading stays open, and says the requester may not act.
  const ApiReply list = call("GET", "/checks", "", false);
  EXPECT_EQ(list.status, 200u);
  EXPECT_NE(list.body.find(R"("control":false})"), std::string::npos);
}

TEST_F(Api, SilencesAreListedInIdOrderEndedByIdAndNeverShownExpired) {
  // The three silences get the ids 1, 2 and 3 and end 600, 60 and 3600 seconds after kNow. The
  // order of ending differs from the order of ids, so the two cannot be confused below.
  EXPECT_EQ(call("POST", "/silences", R"({"check":"disk","duration":"10m"})").status, 201u);
  EXPECT_EQ(call("POST", "/silences", R"({"check":"*","duration":"1m"})").status, 201u);
  EXPECT_EQ(call("POST", "/silences", R"({"check":"disk","duration":"1h"})").status, 201u);

  // The silence shown for a check is the one that ends last; `*` covers every check.
  const ApiReply disk = call("GET", "/checks/disk");
  // All three cover disk, and id 3 ends last. The check named ok is covered by the `*` silence
  // alone, so it shows id 2.
  EXPECT_NE(disk.body.find(R"("silence":{"id":3,)"), std::string::npos) << disk.body;
  EXPECT_NE(disk.body.find(R"("suppressed":"silenced")"), std::string::npos) << disk.body;
  EXPECT_NE(call("GET", "/checks/ok").body.find(R"("silence":{"id":2,)"), std::string::npos);

  const ApiReply list = call("GET", "/silences");
  const std::size_t one = list.body.find(R"("id":1)"), two = list.body.find(R"("id":2)"),
                    three = list.body.find(R"("id":3)");
  // npos is the largest value of its type, so the comparisons fail by themselves if id 1 or id 2
  // is missing. A missing id 3 would pass them, hence its own test.
  EXPECT_TRUE(one < two && two < three && three != std::string::npos) << list.body;

  // Two minutes on, the `*` silence has ended: not listed, not deletable.
  const ApiReply later = call("GET", "/silences", "", true, kNow + 120);
  // The `*` silence ran for 60 seconds and 120 have passed; ids 1 and 3 would still be running.
  EXPECT_EQ(later.body.find(R"("id":2)"), std::string::npos) << later.body;
  EXPECT_EQ(call("DELETE", "/silences/2", "", true, kNow + 120).status, 404u);
  EXPECT_EQ(call("GET", "/checks/ok", "", true, kNow + 120).body.find(R"("silence":null)") != std::string::npos,
            true);

  // Deleting answers with the silence ended, once.
  const ApiReply gone = call("DELETE", "/silences/3");
  // This request is back at kNow, since `call` uses that time unless told otherwise.
  EXPECT_EQ(gone.status, 200u);
  EXPECT_NE(gone.body.find(R"({"id":3,"check":"disk")"), std::string::npos) << gone.body;
  EXPECT_EQ(call("DELETE", "/silences/3").status, 404u);

  // Ids are never given out twice, even after a delete.
  EXPECT_NE(call("POST", "/silences", R"({"check":"disk","duration":"1m"})").body.find(R"("id":4)"),
            std::string::npos);
}

TEST_F(Api, AcknowledgementIsShownTakenBackAndEndsAtItsDuration) {
  // One hour is 3600 seconds, and the end itself no longer counts: the DELETE at exactly kNow +
  // 3600 finds nothing to take back.
  EXPECT_EQ(call("POST", "/checks/disk/ack", R"({"reason":"on it","duration":"1h"})").status, 201u);
  const ApiReply shown = call("GET", "/checks/disk.ini");
  EXPECT_NE(shown.body.find(R"("acknowledgement":{"check":"disk","file":"disk.ini","status":2,"reason":"on it")"),
            std::string::npos)
      << shown.body;
  EXPECT_NE(shown.body.find(R"("suppressed":"acknowledged")"), std::string::npos);
  // An hour on it is over.
  EXPECT_EQ(call("DELETE", "/checks/disk/ack", "", true, kNow + 3600).status, 404u);
  // At kNow the acknowledgement is in force again, so this also shows that the late DELETE above
  // did not remove it. The reply carries what was taken back, and a second attempt gets 404.
  const ApiReply taken = call("DELETE", "/checks/disk/ack");
  EXPECT_EQ(taken.status, 200u);
  EXPECT_NE(taken.body.find(R"("reason":"on it")"), std::string::npos);
  EXPECT_EQ(call("DELETE", "/checks/disk/ack").status, 404u);
}

TEST_F(Api, CheckCarriesItsLabelsAndItsLatestPerformanceData) {
  // Labels and performance data are put straight into row 0, as no request sets them here.
  table.editPolicy(0).extras.edit().labels = {{"severity", "page"}};
  table.editStats(0).perfdata.edit().latest = parsePerfdata("DISK CRITICAL | /=1536MB;800;900;0;2048", 64);
  const ApiReply disk = call("GET", "/checks/disk");
  // Values come out in bytes, with 1 MB as 1048576: 1536 becomes 1610612736, and the warning limit
  // 800 becomes 838860800. A bare limit stands for the range from 0 up to it, and "inside":false
  // means that the alarm is for values outside that range. The unit as the plugin wrote it stays
  // in "uom".
  EXPECT_NE(disk.body.find(R"("labels":{"severity":"page"},"perfdata":[{"label":"/","value":1610612736,)"
                           R"("unit":"bytes","uom":"MB","warn":{"low":0,"high":838860800,"inside":false},)"
                           R"("crit":{"low":0,"high":943718400,"inside":false},"min":0,"max":2147483648}]}]})"),
            std::string::npos)
      << disk.body;
  // A check without labels or performance data still has both fields, empty, so clients need not
  // test whether they are there.
  EXPECT_NE(call("GET", "/checks/ok").body.find(R"("labels":{},"perfdata":[]})"), std::string::npos);
}

TEST_F(Api, RepliesHoldEveryFieldInTheirOrder) {
  // A check with all it may carry: a silence, an acknowledgement with an end, a status since, and
  // a passive check's ttl; clients read these replies by their bytes.
  quiet.addSilence("disk", kNow + 600, "reboot \"now\"", "bob", kNow - 60, true);
  // Disk is now both silenced and acknowledged. The reply lists both, but "suppressed" has room
  // for one reason and must say "acknowledged".
  quiet.acknowledge(table.idAt(0), Acknowledgement{"disk", "disk.ini", 2, "on it", "carol", kNow - 30, kNow + 3600});
  CheckHistory history;
  history.enable();
  // This is where "since" comes from: kNow - 120 is 23:28:00. The events added below feed the
  // history reply instead.
  history.changedTo(table.idAt(0), 2, kNow - 120);
  history.add(table.idAt(0), statusEvent(kNow - 120, 0, 2, "DISK CRITICAL"));
  history.add(table.idAt(0), notifiedEvent(kNow - 119, "mail", 2));
  // The ttl is held in nanoseconds and reported in seconds, so this is "ttl":300.
  table.editPolicy(3).extras.edit().ttlNs = 300LL * 1'000'000'000;
  PassiveStore passive;
  // The store takes milliseconds, unlike the seconds used elsewhere in this test. Started 100
  // seconds ago with a ttl of 300, the check expires 200 seconds from now, at 23:33:20.
  passive.start(table.idAt(3), (kNow - 100) * 1000);
  // Passing a history adds "since" to the checks, as null for ok, which has no recorded change.
  // The fields about expiry appear for ok, which has a ttl, and not for disk. The line end is a
  // separate literal because a raw string would hold a backslash and an n.
  const std::pair<const char*, const char*> cases[] = {
      {"/checks/disk",
       R"({"checks":[{"name":"disk","file":"disk.ini","status":2,"confirmed":2,"output":"output of disk",)"
       R"("interval":60,"nextRun":"2027-01-01T23:30:12Z","nextRunIn":12,)"
       R"("silence":{"id":1,"check":"disk","until":"2027-01-01T23:40:00Z","reason":"reboot \"now\"","by":"bob",)"
       R"("created":"2027-01-01T23:29:00Z","actions":true},)"
       R"("acknowledgement":{"check":"disk","file":"disk.ini","status":2,"reason":"on it","by":"carol",)"
       R"("created":"2027-01-01T23:29:30Z","until":"2027-01-02T00:30:00Z"},)"
       R"("suppressed":"acknowledged","since":"2027-01-01T23:28:00Z","labels":{},"perfdata":[]}]})"
       "\n"},
      {"/checks/ok",
       R"({"checks":[{"name":"ok","file":"ok.ini","status":0,"confirmed":0,"output":"output of ok",)"
       R"("interval":60,"nextRun":"2027-01-01T23:30:12Z","nextRunIn":12,)"
       R"("silence":null,"acknowledgement":null,"suppressed":null,"since":null,"labels":{},"perfdata":[],)"
       R"("ttl":300,"expires":"2027-01-01T23:33:20Z","expiresIn":200}]})"
       "\n"},
      {"/checks/disk/history",
       R"({"check":"disk","file":"disk.ini","events":[)"
       R"({"at":"2027-01-01T23:28:00Z","kind":"status","from":0,"status":2,"output":"DISK CRITICAL"},)"
       R"({"at":"2027-01-01T23:28:01Z","kind":"notified","notifier":"mail","status":2}]})"
       "\n"},
      {"/checks/ok/history", R"({"check":"ok","file":"ok.ini","events":[]})" "\n"},
  };
  for (const auto& [path, body] : cases) {
    const ApiReply r =
        apiReply(table, quiet, settings, ApiRequester{true, "alice"}, ApiRequest{"GET", path, "", false, kNow},
                 &passive, &history);
    EXPECT_EQ(r.status, 200u) << path;
    // The whole body is compared, so adding, renaming or moving a field in a reply means changing
    // the text above too.
    EXPECT_EQ(r.body, body) << path;
  }
  // Sent after the GET requests, so nothing it changes can show in the bodies compared above.
  const ApiReply accepted =
      apiReply(table, quiet, settings, ApiRequester{true, "alice"},
               ApiRequest{"POST", "/checks/ok/result", R"({"status":1})", false, kNow}, &passive, &history);
  EXPECT_EQ(accepted.body, R"({"check":"ok","file":"ok.ini","accepted":"result"})" "\n");
}

TEST_F(Api, TooLargeBodyIsRefused) {
  const ApiReply r =
      apiReply(table, quiet, settings, ApiRequester{true, "alice"}, ApiRequest{"POST", "/silences", "", true, kNow});
  // The flag decides here: the body is empty, and without the flag it would be a matter of bad
  // input, answered with 400.
  EXPECT_EQ(r.status, 413u);
  EXPECT_TRUE(quiet.silences().empty());
}

TEST(SilenceDuration, ReadsTheIntervalGrammarWithDays) {
  // Fractions of a second are cut off, so 1500ms gives 1. Zero is readable here, and it is the API
  // that refuses it as shorter than 1s. Days must be whole and come first: 1d12h is 86400 + 43200
  // = 129600, while 1.5d and 1h1d are refused, although 1.5h is fine. Signs are refused in any
  // place tried here.
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"30m", 1800},        {"1h30m", 5400},       {"7d", 604800},   {"1d12h", 129600}, {"90s", 90},
      {"1.5h", 5400},       {"1500ms", 1},         {"0", 0},         {"", std::nullopt}, {"d", std::nullopt},
      {"3x", std::nullopt}, {"-1m", std::nullopt}, {"-1d", std::nullopt}, {"1d-1h", std::nullopt},
      {"1dd", std::nullopt}, {"1.5d", std::nullopt}, {"+1m", std::nullopt}, {"1h1d", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(silenceDurationSec(text), want) << text;
}

}  // namespace
}  // namespace korvo

namespace korvo {
namespace {

TEST(ApiTokens, ComparedWholeAndScopedToTheirCheck) {
  const std::pair<const char*, bool> cases[] = {
      {"s3cret-token", true}, {"s3cret-tokem", false}, {"s3cret-token-", false}, {"s3cret", false}, {"", false},
  };
  // The wrong tokens differ in the last character, by one character too many, by a missing end and
  // by being empty, so a comparison of a common prefix alone would fail.
  for (const auto& [given, same] : cases) EXPECT_EQ(tokenMatches(given, "s3cret-token"), same) << given;
  // Two empty texts do not match either; otherwise a check without a token would accept a request
  // that brings none.
  EXPECT_FALSE(tokenMatches("", ""));

  CheckTable table;
  // Checks a and b have a token each and c has none. The record `r` is reused with a new name for
  // each row.
  CheckPolicy a, b, c;
  a.file = "a.ini";
  a.extras.edit().token = "token-a";
  b.file = "b.ini";
  b.extras.edit().token = "token-b";
  c.file = "c.ini";
  config r;
  r.Name = "a";
  table.append(r, a);
  r.Name = "b";
  table.append(r, b);
  r.Name = "c";
  table.append(r, c);
  EXPECT_EQ(judgeToken(table, "a", "token-a"), TokenVerdict::Allowed);
  EXPECT_EQ(judgeToken(table, "a.ini", "token-a"), TokenVerdict::Allowed);
  // token-b is a real token, but of check b, so the verdict differs from that for token-c, which
  // belongs to no check. This holds for c too, although c has no token of its own.
  EXPECT_EQ(judgeToken(table, "a", "token-b"), TokenVerdict::OtherCheck);
  EXPECT_EQ(judgeToken(table, "c", "token-b"), TokenVerdict::OtherCheck);
  EXPECT_EQ(judgeToken(table, "a", "token-c"), TokenVerdict::Unknown);
  EXPECT_EQ(judgeToken(table, "c", ""), TokenVerdict::Unknown);

  // The target is returned as the path spells it, by name or by file; judgeToken above accepts
  // both forms. Another method, another action such as run, or another route gives nullopt.
  EXPECT_EQ(submissionTarget("POST", "/checks/a/result"), "a");
  EXPECT_EQ(submissionTarget("POST", "/checks/a.ini/start"), "a.ini");
  EXPECT_EQ(submissionTarget("GET", "/checks/a/result"), std::nullopt);
  EXPECT_EQ(submissionTarget("POST", "/checks/a/run"), std::nullopt);
  EXPECT_EQ(submissionTarget("POST", "/silences"), std::nullopt);
}

}  // namespace
}  // namespace korvo
