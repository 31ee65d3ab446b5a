/*
 * Checks password access from the users file to the verdict on a request. parseUsersFile() turns
 * text into user entries and a list of problems, and parseBasicAuthorization() splits the header
 * into name and password. Authenticator::check() is a coroutine, so the tests spawn it on an
 * io_context and read the verdict once run() returns. PasswordWorker runs bcrypt on a thread of
 * its own behind a bounded queue. Values that verified are remembered, after which recognise() and
 * decide() reach the verdict without the coroutine.
 */
#include "access/users.hpp"

#include <crypt.h>
#include <map>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace korvo {
namespace {

// htpasswd -nbB -C 4 alice 'pass word'
constexpr const char* kAliceHash = "$2y$04$rpMxmeutQeBBbc1IfHJIh.10JY6IaYwZA.TsFrsuN4dtCXkRN6kTy";

TEST(UsersFile, KeepsBcryptUsersAndNamesBadLinesWithoutSecrets) {
  const std::string text = std::string("alice:") + kAliceHash + "\r\n\n" +
                           "nocolon\n"
                           ":$2y$04$rpMxmeutQeBBbc1IfHJIh.10JY6IaYwZA.TsFrsuN4dtCXkRN6kTy\n"
                           "bob:$apr1$abcdefgh$0123456789abcdefghijkl\n"
                           "carol:{SHA}secretlookinghash=\n"
                           "dave:" + kAliceHash;
  UsersFile f = parseUsersFile(text, "/etc/korvo/users");
  ASSERT_EQ(f.users.size(), 2u);
  EXPECT_EQ(f.users[0].name, "alice");
  EXPECT_EQ(f.users[0].hash, kAliceHash);
  EXPECT_EQ(f.users[1].name, "dave");
  ASSERT_EQ(f.problems.size(), 4u);
  EXPECT_EQ(f.problems[0], "usersFile /etc/korvo/users line 3: not name:bcrypt-hash; line ignored");
  EXPECT_EQ(f.problems[2],
            "usersFile /etc/korvo/users line 5: the hash of user \"bob\" is not bcrypt (htpasswd -B); user ignored");
  // No problem text may repeat any part of a hash, even of a line that was refused.
  for (const std::string& p : f.problems) {
    EXPECT_EQ(p.find("$2y$"), std::string::npos);
    EXPECT_EQ(p.find("secretlooking"), std::string::npos);
  }
}

// kAliceHash with another cost written in.
std::string withCost(const char* cost) { return std::string(kAliceHash).replace(4, 2, cost); }

// Both ends of the range count as valid: 04 and 31 are kept, 03 and 32 are not. The problem names
// the cost found, so the line can be mended.
TEST(UsersFile, CostsOutsideBcryptsRangeAreTheLinesError) {
  struct Case {
    std::string cost;
    bool kept;
  } cases[] = {{"00", false}, {"03", false}, {"04", true}, {"10", true}, {"31", true}, {"32", false}, {"39", false}};
  for (const Case& c : cases) {
    UsersFile f = parseUsersFile("alice:" + withCost(c.cost.c_str()) + "\n", "/etc/korvo/users");
    EXPECT_EQ(f.users.size(), c.kept ? 1u : 0u) << c.cost;
    if (c.kept) continue;
    ASSERT_EQ(f.problems.size(), 1u);
    EXPECT_EQ(f.problems[0], "usersFile /etc/korvo/users line 1: the hash of user \"alice\" has cost " + c.cost +
                                 ", outside bcrypt's 04-31; user ignored");
  }
}

// A name is cut to 256 characters plus "...", and a control byte is written out as the four
// characters \x1b, so a name cannot send escape sequences to the terminal showing the log.
TEST(UsersFile, ANameFromTheFileIsLoggedCutAndEscaped) {
  const std::string text = std::string(200000, 'n') + ":{SHA}x\nbad\x1b[2Jname:{SHA}x\n";
  UsersFile f = parseUsersFile(text, "u");
  ASSERT_EQ(f.problems.size(), 2u);
  EXPECT_EQ(f.problems[0], "usersFile u line 1: the hash of user \"" + std::string(256, 'n') +
                               "...\" is not bcrypt (htpasswd -B); user ignored");
  EXPECT_EQ(f.problems[1], "usersFile u line 2: the hash of user \"bad\\x1b[2Jname\" is not bcrypt (htpasswd -B); user ignored");
}

// The dummy hash has to cost as much as the dearest real one, here 12 from 04, 12 and 10. With no
// users the cost is 05.
TEST(DummyHash, TakesTheCostOfTheCostliestUser) {
  struct Case {
    std::vector<std::string> costs;
    std::string prefix;
  } cases[] = {
      {{}, "$2b$05$"},
      {{"04"}, "$2b$04$"},
      {{"04", "12", "10"}, "$2b$12$"},  // not the first user's
      {{"31"}, "$2b$31$"},
  };
  for (const Case& c : cases) {
    std::vector<UserEntry> users;
    for (const std::string& cost : c.costs) users.push_back({"u" + cost, withCost(cost.c_str())});
    const std::string dummy = dummyHashFor(users);
    // The first seven characters hold the variant and the cost, such as "$2b$12$".
    EXPECT_EQ(dummy.substr(0, 7), c.prefix);
    EXPECT_EQ(dummy.size(), 60u);
    // A well-formed users-file hash: it passes the file's own check.
    EXPECT_EQ(parseUsersFile("x:" + dummy, "u").users.size(), 1u) << dummy;
  }
  // Nothing verifies against it, and it costs a real bcrypt run: libcrypt
  // takes it as a setting and hashes, rather than failing at once.
  const std::string dummy = dummyHashFor({{"alice", kAliceHash}});
  EXPECT_FALSE(bcryptMatches("pass word", dummy));
  EXPECT_FALSE(bcryptMatches("", dummy));
  crypt_data data{};
  const char* out = ::crypt_r("pass word", dummy.c_str(), &data);
  ASSERT_NE(out, nullptr);
  // A bcrypt result repeats its setting: seven characters of prefix and 22 of salt make 29, and 31
  // of digest bring it to 60. Equal starts show that libcrypt took the dummy's salt and cost.
  EXPECT_EQ(std::string(out).substr(0, 29), dummy.substr(0, 29));
  EXPECT_EQ(std::string(out).size(), 60u);
}

TEST(Bcrypt, MatchesOnlyTheRightPassword) {
  EXPECT_TRUE(bcryptMatches("pass word", kAliceHash));
  EXPECT_FALSE(bcryptMatches("pass wore", kAliceHash));
  EXPECT_FALSE(bcryptMatches("", kAliceHash));
  // The length of 11 keeps the NUL and the "x" after it. crypt reads a C string, so a password
  // passed on unchecked would end at the NUL and match.
  EXPECT_FALSE(bcryptMatches(std::string("pass word\0x", 11), kAliceHash));
  EXPECT_FALSE(bcryptMatches("pass word", "not a hash"));
}

// The scheme name is matched without regard to case, and extra blanks around the value are
// accepted. "Og==" is a lone colon: it decodes to an empty name and password, which is a valid
// result and not a failure.
TEST(BasicAuthorization, DecodesUserAndPassword) {
  struct Case {
    const char* field;
    bool ok;
    const char* user;
    const char* password;
  } cases[] = {
      {"Basic YWxpY2U6cGFzcyB3b3Jk", true, "alice", "pass word"},
      {"basic   YWxpY2U6cGFzcyB3b3Jk ", true, "alice", "pass word"},
      {"Basic YTpiOmM=", true, "a", "b:c"},  // the first colon splits
      {"Basic YTo=", true, "a", ""},
      {"Basic Og==", true, "", ""},
      {"Basic YWxpY2U=", false, "", ""},  // no colon
      {"Basic !!!!", false, "", ""},
      {"Basic YWxpY2U6cGFzcyB3b3J", false, "", ""},  // not a multiple of four
      {"Bearer YWxpY2U6cGFzcyB3b3Jk", false, "", ""},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    auto r = parseBasicAuthorization(c.field);
    ASSERT_EQ(r.has_value(), c.ok) << c.field;
    if (!r) continue;
    EXPECT_EQ(r->user, c.user) << c.field;
    EXPECT_EQ(r->password, c.password) << c.field;
  }
}

// Up to two failures cost nothing. The pause is 100ms at three and 200ms at four; doubling on
// would give 6.4s at nine, so 5s there shows the cap. 1000 failures must give the cap too, without
// overflowing.
TEST(Authenticator, FailuresAreSpacedOutAfterAFewFreeOnes) {
  using namespace std::chrono_literals;
  EXPECT_EQ(Authenticator::pauseFor(0), 0s);
  EXPECT_EQ(Authenticator::pauseFor(2), 0s);
  EXPECT_EQ(Authenticator::pauseFor(3), 100ms);
  EXPECT_EQ(Authenticator::pauseFor(4), 200ms);
  EXPECT_EQ(Authenticator::pauseFor(9), 5s);
  EXPECT_EQ(Authenticator::pauseFor(1000), 5s);
}

}  // namespace
}  // namespace korvo

namespace korvo {
namespace {

// Basic "alice:pass word" and others, as a client sends them.
std::string basic(std::string_view userColonPassword) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out = "Basic ";
  std::size_t i = 0;
  // The condition amounts to i < size, so an empty text adds nothing after "Basic ".
  for (; i + 2 < userColonPassword.size() + 2; i += 3) {
    // Packs up to three bytes into 24 bits and writes them as four 6-bit digits. "a:" gives
    // 0x613A00, whose digits 24, 19 and 40 are "YTo"; the missing third byte becomes "=".
    unsigned v = static_cast<unsigned char>(userColonPassword[i]) << 16;
    if (i + 1 < userColonPassword.size()) v |= static_cast<unsigned char>(userColonPassword[i + 1]) << 8;
    if (i + 2 < userColonPassword.size()) v |= static_cast<unsigned char>(userColonPassword[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < userColonPassword.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < userColonPassword.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

// Acting needs a place in the control list, which reader does not have. The password is settled
// first: a wrong one with acting set gives Unauthorized, and Forbidden comes only after a right
// one.
TEST(Authenticator, DecidesByCredentialsAndControlRight) {
  namespace net = boost::asio;
  using V = Authenticator::Verdict;
  Authenticator auth({{"alice", kAliceHash}, {"reader", kAliceHash}}, std::vector<std::string>{"alice"});
  struct Case {
    std::string authorization;
    bool acting;
    V verdict;
  } cases[] = {
      {"", false, V::Unauthorized},
      {basic("alice:pass word"), false, V::Allowed},
      {basic("alice:pass word"), true, V::Allowed},  // now remembered
      {basic("alice:pass wore"), false, V::Unauthorized},
      {basic("mallory:pass word"), false, V::Unauthorized},
      {basic("reader:pass word"), false, V::Allowed},
      {basic("reader:pass word"), true, V::Forbidden},
      {basic("reader:pass wor"), true, V::Unauthorized},
  };
  net::io_context ioc;
  for (const Case& c : cases) {
    std::optional<V> got;
    net::co_spawn(ioc, auth.check(c.authorization, c.acting, net::ip::make_address("127.0.0.1")),
                  [&](std::exception_ptr, V v) { got = v; });
    // run() leaves the context stopped once it is out of work; without restart() the next run()
    // would return at once and got would stay empty.
    ioc.restart();
    ioc.run();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.verdict) << c.authorization << " acting=" << c.acting;
  }
}

// Two attempts may wait besides the one being worked on. While a is verified, b (5) and c (1) fill
// the queue; d (5) has no fewer strikes than b and is turned away, then e (3) pushes b out.
TEST(PasswordWorker, FewestStrikesFirstAndAFullQueueTurnsAwayTheMost) {
  namespace net = boost::asio;
  PasswordWorker worker(2);
  net::io_context ioc;
  std::vector<std::string> finished;
  std::map<std::string, std::optional<bool>> results;
  std::map<std::string, int> strikes;
  auto attempt = [&](std::string name, std::string password, int initial) {
    strikes[name] = initial;
    // Strikes are passed as a function, so the worker can ask for the current count. name is
    // copied into the lambdas because they run after attempt() has returned.
    net::co_spawn(ioc, worker.verify(password, kAliceHash, [&, name] { return strikes[name]; }),
                  [&, name](std::exception_ptr, std::optional<bool> r) {
                    finished.push_back(name);
                    results[name] = r;
                  });
  };
  attempt("a", "pass word", 0);  // takes the worker at once
  attempt("b", "wrong", 5);
  attempt("c", "wrong", 1);
  attempt("d", "wrong", 5);       // full; no fewer strikes than b: turned away
  attempt("e", "pass word", 3);  // full; fewer than b, who is turned away
  // Nothing has started before this: the spawned attempts wait in the context and begin here in
  // the order they were made.
  ioc.run();
  // The worker's order (a took it at once, then the fewest strikes first) and
  // the order of the turned-away attempts; how the two interleave depends on
  // how soon the worker thread ends a's bcrypt.
  auto order = [&](const std::set<std::string>& among) {
    std::vector<std::string> seen;
    for (const std::string& name : finished) {
      if (among.count(name)) seen.push_back(name);
    }
    return seen;
  };
  EXPECT_EQ(order({"a", "c", "e"}), (std::vector<std::string>{"a", "c", "e"}));
  // d is refused on arrival, b only when e arrives, so d finishes first.
  EXPECT_EQ(order({"b", "d"}), (std::vector<std::string>{"d", "b"}));
  EXPECT_EQ(finished.size(), 5u);
  EXPECT_EQ(results["a"], true);
  EXPECT_EQ(results["e"], true);
  EXPECT_EQ(results["c"], false);
  // nullopt means the password was never checked, unlike false for a wrong one.
  EXPECT_EQ(results["b"], std::nullopt);
  EXPECT_EQ(results["d"], std::nullopt);
  EXPECT_EQ(worker.waiting(), 0u);
}

// Of kMaxWaiting + 5 attempts one goes to the worker and kMaxWaiting wait, which leaves four to be
// answered Busy. All have equally few strikes, so no newcomer pushes out one that waits.
TEST(Authenticator, ABusyWorkerAnswersBusyWithoutVerifying) {
  namespace net = boost::asio;
  using V = Authenticator::Verdict;
  Authenticator auth({{"alice", kAliceHash}}, std::nullopt);
  net::io_context ioc;
  std::map<V, int> verdicts;
  // Each from an address of its own, so no pause spaces them out.
  const std::size_t n = PasswordWorker::kMaxWaiting + 5;
  for (std::size_t i = 0; i < n; ++i) {
    net::co_spawn(ioc,
                  auth.check(basic("alice:wrong"), false, net::ip::make_address_v4(static_cast<unsigned>(0x0A000001 + i))),
                  [&](std::exception_ptr, V v) { ++verdicts[v]; });
  }
  ioc.run();
  EXPECT_EQ(verdicts[V::Unauthorized], static_cast<int>(PasswordWorker::kMaxWaiting + 1));
  EXPECT_EQ(verdicts[V::Busy], 4);
  std::optional<V> later;
  // With the queue drained the right password is verified as usual, so Busy does not last.
  net::co_spawn(ioc, auth.check(basic("alice:pass word"), false, net::ip::make_address("10.0.0.20")),
                [&](std::exception_ptr, V v) { later = v; });
  ioc.restart();
  ioc.run();
  EXPECT_EQ(later, V::Allowed);
}

TEST(RememberedCredentials, OnlyTheValuesThatVerified) {
  namespace net = boost::asio;
  using V = Authenticator::Verdict;
  Authenticator auth({{"alice", kAliceHash}, {"reader", kAliceHash}}, std::vector<std::string>{"alice"});
  net::io_context ioc;
  // Runs one full check to its end, as the server would for a value it does not recognise.
  auto check = [&](const std::string& authorization, bool acting) {
    std::optional<V> got;
    net::co_spawn(ioc, auth.check(authorization, acting, net::ip::make_address("127.0.0.1")),
                  [&](std::exception_ptr, V v) { got = v; });
    ioc.restart();
    ioc.run();
    return got;
  };
  // The verdict the server reaches without check(), or nullopt.
  auto remembered = [&](const std::string& authorization, bool acting) -> std::optional<V> {
    // recognise() gives the user's index and says nothing of rights; decide() applies those for
    // the request at hand, so one remembered value can be Allowed for reading and Forbidden for
    // acting.
    const std::optional<std::size_t> user = auth.recognise(authorization);
    if (!user) return std::nullopt;
    return auth.decide(*user, acting);
  };
  const std::string alice = basic("alice:pass word");
  const std::string reader = basic("reader:pass word");
  // Must come before any check(): a successful one would fill the memory this line expects to be
  // empty.
  EXPECT_EQ(remembered(alice, false), std::nullopt);  // nothing verified yet
  EXPECT_EQ(check(basic("alice:pass wore"), false), V::Unauthorized);
  EXPECT_EQ(remembered(basic("alice:pass wore"), false), std::nullopt);  // failures are not remembered
  EXPECT_EQ(check(alice, false), V::Allowed);
  EXPECT_EQ(check(reader, false), V::Allowed);
  // Decided in place from now on, with each user's own rights.
  EXPECT_EQ(remembered(alice, true), V::Allowed);
  EXPECT_EQ(remembered(reader, false), V::Allowed);
  EXPECT_EQ(remembered(reader, true), V::Forbidden);
  // The digest covers the exact value: another spelling, another password or
  // an empty value goes through the full check.
  EXPECT_EQ(remembered("basic " + alice.substr(6), false), std::nullopt);
  EXPECT_EQ(remembered(basic("alice:pass wordx"), false), std::nullopt);
  EXPECT_EQ(remembered("", false), std::nullopt);
  // A user's newly verified spelling takes the place of the old one.
  EXPECT_EQ(check("basic " + alice.substr(6), false), V::Allowed);
  EXPECT_EQ(remembered("basic " + alice.substr(6), false), V::Allowed);
  EXPECT_EQ(remembered(alice, false), std::nullopt);
  // Replacing alice's value must leave reader's in place, as each user has one of their own.
  EXPECT_EQ(remembered(reader, false), V::Allowed);
  // 1 is reader's position in the list given to the constructor.
  EXPECT_EQ(auth.recognise(reader), 1u);
  EXPECT_EQ(auth.recognise(alice), std::nullopt);
}

}  // namespace
}  // namespace korvo
