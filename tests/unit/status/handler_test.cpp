// The status service's replies, from routing through both handlers, checked on
// a small table without any socket.
#include "status/handler.hpp"

#include <regex>

#include <gtest/gtest.h>

#include "reply_support.hpp"
#include "core/json.hpp"
#include "status/version.hpp"

namespace korvo {
namespace {

using testing::header;

// Sends request targets straight to handleRequest and compares the status, headers, body and
// counters that come back. The fixture's five-record table is the shared state: get sends one
// request without a cache, and counters reads back what the requests so far have left. Expected
// bodies are mostly built with encodeTable and encodeRecord, so the tests fix which records are
// sent and in what order more than how the JSON is spelled. Later tests keep one TableCache across
// several calls and change the table in between; there the order of request, change and request is
// the point.
config named(std::string name, std::int32_t counter = 0) {
  config c;
  c.Name = std::move(name);
  c.Counter = counter;
  return c;
}

// GoogleTest builds a new fixture for each TEST_F, so a counter set by a POST in one test cannot
// reach the next. The starting counters run from 1 to 5 in table order, which makes a write to the
// wrong record show up by its position.
class StatusHandler : public ::testing::Test {
 protected:
  // "dup" appears twice so that name lookups must act on every match.
  CheckTable table{{named("web", 1), named("dup", 2), named("db", 3), named("dup", 4), named("a b+c", 5)}};

  // The defaults give the common case: a GET under the status path "/", which takes nearly every
  // target. No cache is passed, so the callers can read the reply's text from r.body.
  Reply get(std::string_view target, std::string_view method = "GET", std::string_view statusPath = "/",
            std::string_view host = "localhost:8080") {
    return handleRequest(table, method, target, host, statusPath);
  }
  // Copies the counters in table order, so element i belongs to table.read(i) and one vector
  // comparison shows both which records changed and which did not.
  std::vector<std::int32_t> counters() const {
    std::vector<std::int32_t> out;
    for (const config& c : table) out.push_back(c.Counter);
    return out;
  }
};

// Which handler a request reaches, or which redirect or 404 it gets.
struct RouteCase {
  const char* statusPath;
  const char* target;
  const char* host;
  const char* outcome;  // "status", "version", "404", or "301 <Location>"
};

TEST_F(StatusHandler, RoutesRequestsByStatusPathAndHost) {
  const RouteCase cases[] = {
      // The default status path takes every path except exactly /version.
      {"/", "/", "h", "status"},
      {"/", "/anything/at/all?x=1", "h", "status"},
      {"/", "/version", "h", "version"},
      {"/", "/version/", "h", "status"},
      {"/", "/version?check=web", "h", "version"},
      {"/", "//version", "h", "301 /version"},
      {"/", "/a/./b", "h", "301 /a/b"},
      {"/", "/a/../version?x=1", "h", "301 /version?x=1"},
      {"/", "/a//b/?q", "h", "301 /a/b/?q"},
      {"/", "/%2e%2e/x", "h", "301 /x"},      // escapes are decoded before cleaning
      {"/", "/a%2F%2Fb", "h", "301 /a/b"},
      {"/", "/a%20b/../c%3Fd", "h", "301 /c%3Fd"},  // the Location is escaped again
      {"/", "http://other/x", "h", "status"},
      {"/", "http://other", "h", "301 /"},
      // An exact status path matches only itself.
      {"/status", "/status", "h", "status"},
      {"/status", "/status?x=1", "h", "status"},
      {"/status", "/status/", "h", "404"},
      {"/status", "/", "h", "404"},
      {"/status", "/statusx", "h", "404"},
      {"/status", "/status/../status", "h", "301 /status"},
      // A status path ending in "/" takes its subtree and redirects the bare name.
      {"/status/", "/status/", "h", "status"},
      {"/status/", "/status/anything", "h", "status"},
      {"/status/", "/status", "h", "301 /status/"},
      {"/status/", "/status?check=a%20b&counter=1", "h", "301 /status/?check=a%20b&counter=1"},
      {"/status/", "/status/./", "h", "301 /status/"},
      {"/status/", "/", "h", "404"},
      {"/status/", "/version", "h", "version"},
      // A status path without a leading "/" names a host; the port is ignored.
      {"example.org/x", "/x", "example.org", "status"},
      {"example.org/x", "/x", "example.org:8080", "status"},
      {"example.org/x", "/x", "other.org", "404"},
      {"example.org/x", "http://example.org/x", "other.org", "status"},
      {"example.org/x", "/x/", "example.org", "404"},
      {"example.org/x", "/version", "example.org", "version"},
      {"example.org/x/", "/x", "example.org", "301 /x/"},
      {"example.org/x/", "/x/y", "example.org", "status"},
      {"example.org/x/", "/x", "other.org", "404"},
      {"status", "/status", "status", "404"},  // no "/" at all: matches nothing
      // A status path equal to /version leaves only the version route.
      {"/version", "/version", "h", "version"},
      {"/version", "/", "h", "404"},
  };
  // Encoded once before the loop, which is enough because each case is a GET and leaves the table
  // as it was.
  const std::string whole = encodeTable(table.records());
  for (const RouteCase& c : cases) {
    const Reply r = get(c.target, "GET", c.statusPath, c.host);
    std::string outcome;
    // The reply is reduced to one word or line, so a single comparison per case covers all kinds
    // of outcome. The status and version replies are both 200 and can be told apart only by their
    // bodies.
    if (r.status == 301) {
      outcome = "301 " + header(r, "Location");
    } else if (r.status == 404) {
      outcome = "404";
      EXPECT_EQ(r.body, "404 page not found\n");
    } else if (r.status == 200 && r.body == whole) {
      outcome = "status";
    } else if (r.status == 200 && r.body == versionLine()) {
      outcome = "version";
    } else {
      // A reply of no expected kind keeps its status and body in the outcome, so the failed
      // comparison below prints what really came back.
      outcome = std::to_string(r.status) + " " + r.body;
    }
    EXPECT_EQ(outcome, c.outcome) << "status path " << c.statusPath << ", target " << c.target << ", host "
                                  << c.host;
  }
}

// "/status" is redirected because the status path "/status/" ends in a slash; the GET and the POST
// differ only in what comes with the Location.
TEST_F(StatusHandler, RedirectCarriesShortHtmlBodyOnlyForGet) {
  Reply r = get("/status?a=<&b", "GET", "/status/");
  EXPECT_EQ(r.status, 301u);
  // The query is copied into the Location as it came, while the HTML body must escape it: "<"
  // becomes "&lt;" and "&" becomes "&amp;".
  EXPECT_EQ(header(r, "Location"), "/status/?a=<&b");
  EXPECT_EQ(header(r, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.body, "<a href=\"/status/?a=&lt;&amp;b\">Moved Permanently</a>.\n\n");

  r = get("/status", "POST", "/status/");
  EXPECT_EQ(r.status, 301u);
  EXPECT_EQ(header(r, "Location"), "/status/");
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(header(r, "Content-Type"), "<none>");
}

TEST_F(StatusHandler, NotFoundIsPlainTextAndNotSniffed) {
  // Needs an exact status path: under the default "/" the target "/nope" would reach the status
  // handler and never be a 404 from routing.
  const Reply r = get("/nope", "GET", "/status");
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(r.body, "404 page not found\n");
  EXPECT_EQ(header(r, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(header(r, "X-Content-Type-Options"), "nosniff");
}

TEST_F(StatusHandler, VersionAnswersAnyMethodAndQuery) {
  // regex_match must cover the whole body, so extra text before the line or after its newline
  // fails. The version itself may be any text without a comma.
  const std::regex line("Korvo, version: [^,]+, build date: [0-9]{4}-[0-9]{2}-[0-9]{2}, commit ID: [0-9a-f]{40}\n");
  for (const char* method : {"GET", "POST", "DELETE", "HEAD", "post"}) {
    // The same query in a POST to the status path would set the counter of "web" to 9; the check
    // after the loop proves that /version ignores it.
    const Reply r = get("/version?check=web&counter=9", method);
    EXPECT_EQ(r.status, 200u) << method;
    EXPECT_TRUE(std::regex_match(r.body, line)) << r.body;
    EXPECT_EQ(header(r, "Content-Type"), "text/plain; charset=utf-8");
  }
  EXPECT_EQ(counters(), (std::vector<std::int32_t>{1, 2, 3, 4, 5}));
}

// One status request: its reply and the counters it leaves.
struct StatusCase {
  const char* method;
  const char* target;
  unsigned status;
  std::string body;  // "TABLE" for the whole table's JSON
  // The counters of all five records after the request, in table order, so a write that touches a
  // wrong record fails as well.
  std::vector<std::int32_t> counters;
};

TEST_F(StatusHandler, ReadsAndSetsChecksByName) {
  const std::vector<std::int32_t> unchanged{1, 2, 3, 4, 5};
  // Positions count from 0, so 1 and 3 are the two "dup" records. Their texts follow each other
  // with no separator or enclosing array, unlike the whole table.
  const std::string records13 = encodeRecord(table.read(1)) + encodeRecord(table.read(3));
  // The expected records are encoded here, before any request runs. Some cases turn on how the
  // query is read: the first of two equal keys wins, so counter=1&counter=2 sets 1; "%2B7" decodes
  // to "+7" and sets 7, but a bare "+7" decodes to a blank and 7 and is refused; 2147483648 is one
  // above the largest 32-bit value; and "check=web;x" is dropped for its semicolon, leaving "db"
  // as the name.
  const StatusCase cases[] = {
      {"GET", "/", 200, "TABLE", unchanged},
      {"GET", "/?check=", 200, "TABLE", unchanged},
      {"POST", "/", 200, "TABLE", unchanged},
      {"POST", "/?counter=9", 200, "TABLE", unchanged},           // no check: counter ignored
      {"GET", "/?check=web", 200, encodeRecord(table.read(0)), unchanged},
      {"GET", "/?check=dup", 200, records13, unchanged},          // back to back
      {"HEAD", "/?check=dup", 200, records13, unchanged},
      {"post", "/?check=dup&counter=9", 200, records13, unchanged},  // case-sensitive POST
      {"GET", "/?check=a+b%2Bc", 200, encodeRecord(table.read(4)), unchanged},
      {"GET", "/?check=web&check=db", 200, encodeRecord(table.read(0)), unchanged},
      {"GET", "/?check=nope", 404, "Check not found\n", unchanged},
      {"GET", "/?check=WEB", 404, "Check not found\n", unchanged},
      {"POST", "/?check=web", 400, "POST requests are only for setting check counters\n", unchanged},
      {"POST", "/?check=nope", 400, "POST requests are only for setting check counters\n", unchanged},
      {"POST", "/?check=web&counter=", 400, "POST requests are only for setting check counters\n", unchanged},
      {"POST", "/?check=web&counter=abc", 400, "Invalid integer value\n", unchanged},
      {"POST", "/?check=web&counter=1e3", 400, "Invalid integer value\n", unchanged},
      {"POST", "/?check=web&counter=%205", 400, "Invalid integer value\n", unchanged},
      {"POST", "/?check=web&counter=2147483648", 400, "Invalid integer value\n", unchanged},
      {"POST", "/?check=web&counter=+7", 400, "Invalid integer value\n", unchanged},  // "+" is a blank
      {"POST", "/?check=nope&counter=x", 400, "Invalid integer value\n", unchanged},  // value checked first
      {"POST", "/?check=nope&counter=7", 404, "Check not found\n", unchanged},
      {"POST", "/?check=web&counter=%2B7", 200, "OK\n", {7, 2, 3, 4, 5}},
      {"POST", "/?check=web&counter=007", 200, "OK\n", {7, 2, 3, 4, 5}},
      {"POST", "/?check=web&counter=-5", 200, "OK\n", {-5, 2, 3, 4, 5}},
      {"POST", "/?counter=9&check=dup", 200, "OK\nOK\n", {1, 9, 3, 9, 5}},
      {"POST", "/?check=dup&counter=1&counter=2", 200, "OK\nOK\n", {1, 1, 3, 1, 5}},
      {"POST", "/?check=a+b%2bc&counter=0", 200, "OK\n", {1, 2, 3, 4, 0}},
      {"POST", "/?check=web;x&check=db&counter=8", 200, "OK\n", {1, 2, 8, 4, 5}},
  };
  const std::vector<config> original = table.records();
  // The service's cache (whole table, name lookup) must not change any reply.
  for (const bool cached : {false, true}) {
    for (const StatusCase& c : cases) {
      // Puts back the starting records before each case, because a POST case leaves changed
      // counters that would spoil the next expectation.
      table = original;
      TableCache cache;
      // Must be taken after the reset and before the request, so that it describes the table the
      // request sees.
      const std::string whole = encodeTable(table.records());
      const Reply r = handleRequest(table, c.method, c.target, "localhost:8080", "/", {}, cached ? &cache : nullptr);
      const std::string what = std::string(c.method) + " " + c.target + (cached ? " (cached)" : "");
      EXPECT_EQ(r.status, c.status) << what;
      // A reply may carry its text in sharedBody instead of body, as the whole table does when
      // served through a cache, so both places have to be looked at.
      EXPECT_EQ(r.sharedBody ? *r.sharedBody : r.body, c.body == "TABLE" ? whole : c.body) << what;
      EXPECT_EQ(header(r, "Content-Type"), "text/plain; charset=utf-8") << what;
      EXPECT_EQ(counters(), c.counters) << what;
    }
  }
}

TEST_F(StatusHandler, ErrorRepliesAreNotSniffed) {
  EXPECT_EQ(header(get("/?check=nope"), "X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(header(get("/?check=web", "POST"), "X-Content-Type-Options"), "nosniff");
  // A successful reply is plain text too but does not carry the header; only the error replies are
  // expected to.
  EXPECT_EQ(header(get("/?check=web"), "X-Content-Type-Options"), "<none>");
}

TEST_F(StatusHandler, ReusedBodyBufferLeavesNothingBehind) {
  const std::string whole = encodeTable(table.records());
  const std::pair<const char*, std::string> cases[] = {
      {"GET", whole}, {"POST", "OK\n"}, {"HEAD", encodeRecord(table.read(0))}};
  for (const auto& [method, expected] : cases) {
    // The cases run in order on one table. The POST sets the counter of "web" to 1, the value it
    // already has, so the record text prepared for the HEAD case still holds afterwards.
    const std::string target = std::string(method) == "GET" ? "/" : "/?check=web&counter=1";
    // Longer than any of the expected bodies, so a handler that wrote over the buffer without
    // clearing it would leave a tail of "x" characters.
    std::string stale(whole.size() + 100, 'x');
    const Reply r = handleRequest(table, method, target, "h", "/", std::move(stale));
    EXPECT_EQ(r.body, expected) << method;
  }
}

// The cached whole table must follow every writer of the table: here the
// scheduler pass and a POST through the handler itself.
TEST_F(StatusHandler, CachedWholeTableFollowsEveryChange) {
  TableCache cache;
  // Hands out the shared pointer itself and not a copy of the text, so callers can compare
  // identity as well as content and can keep an old text alive.
  auto whole = [&] {
    const Reply r = handleRequest(table, "GET", "/", "h", "/", {}, &cache);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(header(r, "Content-Type"), "text/plain; charset=utf-8");
    return r.sharedBody;
  };
  const auto first = whole();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, encodeTable(table.records()));
  // Compares the pointers, not the strings: a second encoding with equal text would fail here.
  EXPECT_EQ(whole(), first);  // unchanged table: the same text, not a new one

  // Changes the table without going through handleRequest, so the cache gets no request that could
  // tell it about the change.
  schedulerPass(table.editAll());
  const auto afterPass = whole();
  EXPECT_EQ(*afterPass, encodeTable(table.records()));
  EXPECT_NE(*afterPass, *first);  // the old text, still held, is left alone

  // The POST is given the same cache, and the next whole() must already show 42 in place of the
  // old counter.
  EXPECT_EQ(handleRequest(table, "POST", "/?check=web&counter=42", "h", "/", {}, &cache).body, "OK\n");
  EXPECT_EQ(*whole(), encodeTable(table.records()));
  EXPECT_NE(whole()->find("\"Counter\":42"), std::string::npos);
}

// A reader who may not act gets each record with Argument "" and Notify [],
// every other field as it is; both kinds of reader are served from the cache
// side by side, each text following the table's changes.
TEST_F(StatusHandler, WithheldSecretsLeaveTheFieldsEmpty) {
  table.edit(0).Argument = "--password=hunter2";
  table.edit(0).Notify = {"hook --token abc", "mail"};
  // Takes the records by value, so clearing the two fields changes a copy and leaves the table's
  // own values in place for the Shown reader.
  auto withheld = [](std::vector<config> records) {
    for (config& r : records) {
      r.Argument.clear();
      r.Notify.clear();
    }
    return encodeTable(records);
  };
  TableCache cache;
  // Runs the same checks without a cache and with one. The cast is needed because both elements of
  // the braced list must have the same type, TableCache*.
  for (TableCache* c : {static_cast<TableCache*>(nullptr), &cache}) {
    // The first round can fill the cache; the second asks again after the scheduler pass at the
    // end of the first has changed the table, so a kept text of either kind would be out of date.
    for (int round = 0; round < 2; ++round) {
      const Reply hidden = handleRequest(table, "GET", "/", "h", "/", {}, c, nullptr, nullptr, false, Secrets::Withheld);
      const Reply shown = handleRequest(table, "GET", "/", "h", "/", {}, c, nullptr, nullptr, false, Secrets::Shown);
      auto text = [](const Reply& r) { return r.sharedBody ? *r.sharedBody : r.body; };
      EXPECT_EQ(text(hidden), withheld(table.records()));
      EXPECT_EQ(text(shown), encodeTable(table.records()));
      schedulerPass(table.editAll());
    }
  }
  // Read after the passes above, so the expected record holds the current values of the other
  // fields.
  config seen = table.read(0);
  seen.Argument.clear();
  seen.Notify.clear();
  const Reply one = handleRequest(table, "GET", "/?check=web", "h", "/", {}, &cache, nullptr, nullptr, false,
                                  Secrets::Withheld);
  EXPECT_EQ(one.body, encodeRecord(seen));
  // Taking in the start of the next field shows that Argument stays in the record as an empty
  // string and is not left out.
  EXPECT_NE(one.body.find("\"Argument\":\"\",\"Interval\""), std::string::npos);
  EXPECT_NE(one.body.find("\"Notify\":[],"), std::string::npos);
  // Without a Secrets argument the full record is sent, even though the same cache has just served
  // a withheld one.
  EXPECT_EQ(handleRequest(table, "GET", "/?check=web", "h", "/", {}, &cache).body, encodeRecord(table.read(0)));
}

// A reload replaces the records, here with as many as before: lookups by name
// follow the new table, not an index of the old one.
TEST_F(StatusHandler, CachedNamesFollowAReplacedTable) {
  TableCache cache;
  // Lets the cache see "web" at position 0 before the table is replaced; without this request
  // there would be no old lookup to go wrong.
  EXPECT_EQ(handleRequest(table, "GET", "/?check=web", "h", "/", {}, &cache).status, 200u);
  // Five records replace five, so a cache that compared only the number of records would notice
  // nothing. "web" moves from position 0 to 1, "api" is new and "db" is gone.
  table.replace({named("api", 7), named("web", 8), named("x", 1), named("y", 1), named("z", 1)}, {});
  const Reply moved = handleRequest(table, "GET", "/?check=web", "h", "/", {}, &cache);
  EXPECT_EQ(moved.body, encodeRecord(table.read(1)));
  EXPECT_EQ(handleRequest(table, "GET", "/?check=api", "h", "/", {}, &cache).status, 200u);
  EXPECT_EQ(handleRequest(table, "GET", "/?check=db", "h", "/", {}, &cache).status, 404u);
  EXPECT_EQ(*handleRequest(table, "GET", "/", "h", "/", {}, &cache).sharedBody, encodeTable(table.records()));
}

// An empty table is encoded as "null", not as "[]". The POST has a valid counter, so it gets past
// the value check and fails only on the name.
TEST(StatusHandlerEmptyTable, WholeTableIsNullAndNamesAreNotFound) {
  CheckTable empty;
  Reply r = handleRequest(empty, "GET", "/", "h", "/");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "null");
  r = handleRequest(empty, "POST", "/?check=x&counter=1", "h", "/");
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(r.body, "Check not found\n");
}

TEST_F(StatusHandler, MalformedTargetsGetBadRequestAndClose) {
  // One fault each: an escape that is not hexadecimal, a target without a leading "/", and a
  // control character.
  for (const char* target : {"/%zz", "status", "/a\x01"}) {
    const Reply r = get(target);
    EXPECT_EQ(r.status, 400u) << target;
    EXPECT_TRUE(r.closeConnection) << target;
  }
  // "*" is a valid target only with OPTIONS. With GET it gets an empty 400, while OPTIONS gets 200
  // and keeps the connection open.
  Reply r = get("*", "GET");
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(header(r, "Content-Type"), "<none>");  // empty body: no content type
  r = get("*", "OPTIONS");
  EXPECT_EQ(r.status, 200u);
  EXPECT_FALSE(r.closeConnection);
  EXPECT_EQ(counters(), (std::vector<std::int32_t>{1, 2, 3, 4, 5}));
}

}  // namespace
}  // namespace korvo
