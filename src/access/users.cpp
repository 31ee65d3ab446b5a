// The users file, the dummy hash, the digest cache of verified credentials and
// the spacing of repeated failures; bcrypt itself runs on the password worker.
#include "access/users.hpp"

#include <algorithm>
#include <crypt.h>
#include <sys/stat.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/log.hpp"
#include "util/regular_file.hpp"
#include "util/sys_error.hpp"

namespace korvo {

namespace net = boost::asio;

namespace {

constexpr std::size_t kMaxUsersFileBytes = 1 << 20;
constexpr int kFreeStrikes = 3;
constexpr std::chrono::milliseconds kFirstPause{100};
constexpr std::chrono::seconds kLongestPause{5};
constexpr int kMinCost = 4;
constexpr int kMaxCost = 31;

bool isBcryptHash(std::string_view h) {
  // $2a$, $2b$ or $2y$, a two-digit cost, then 22 characters of salt and 31 of hash.
  if (h.size() != 60 || h[0] != '$' || h[1] != '2' || (h[2] != 'a' && h[2] != 'b' && h[2] != 'y') ||
      h[3] != '$' || h[6] != '$')
    return false;
  if (h[4] < '0' || h[4] > '3' || h[5] < '0' || h[5] > '9') return false;
  return std::all_of(h.begin() + 7, h.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '/';
  });
}

// The cost of a bcrypt hash (2 to this power rounds); 0 for anything else.
int bcryptCost(std::string_view h) { return isBcryptHash(h) ? (h[4] - '0') * 10 + (h[5] - '0') : 0; }

}  // namespace

UsersFile parseUsersFile(std::string_view text, std::string_view path) {
  UsersFile out;
  std::size_t lineNo = 0;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
    const std::string where = "usersFile " + std::string(path) + " line " + std::to_string(lineNo);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      out.problems.push_back(where + ": not name:bcrypt-hash; line ignored");
      continue;
    }
    const std::string_view name = line.substr(0, colon);
    const std::string_view hash = line.substr(colon + 1);
    if (!isBcryptHash(hash)) {
      out.problems.push_back(where + ": the hash of user \"" + loggedText(name) +
                             "\" is not bcrypt (htpasswd -B); user ignored");
      continue;
    }
    // libcrypt refuses these costs, so such a user could never log in, and
    // an unknown name would cost nothing beside it.
    if (const int cost = bcryptCost(hash); cost < kMinCost || cost > kMaxCost) {
      out.problems.push_back(where + ": the hash of user \"" + loggedText(name) + "\" has cost " +
                             std::string(hash.substr(4, 2)) + ", outside bcrypt's 04-31; user ignored");
      continue;
    }
    out.users.push_back({std::string(name), std::string(hash)});
  }
  return out;
}

std::optional<UsersFile> readUsersFile(const std::string& path, std::string& error) {
  std::string text;
  if (auto e = readRegularFile(path, kMaxUsersFileBytes, text)) {
    error = e->text;
    return std::nullopt;
  }
  UsersFile f = parseUsersFile(text, path);
  OPENSSL_cleanse(text.data(), text.size());
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IROTH)) {
    f.problems.insert(f.problems.begin(), "usersFile " + path +
                                              ": readable by others; it should be readable by the daemon alone");
  }
  return f;
}

bool bcryptMatches(const std::string& password, const std::string& hash) {
  if (password.find('\0') != std::string::npos) return false;
  auto data = std::make_unique<crypt_data>();
  const char* out = ::crypt_r(password.c_str(), hash.c_str(), data.get());
  bool match = out && out[0] != '*' && std::string_view(out).size() == hash.size() &&
               CRYPTO_memcmp(out, hash.data(), hash.size()) == 0;
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return match;
}

BasicCredentials::~BasicCredentials() {
  OPENSSL_cleanse(user.data(), user.size());
  OPENSSL_cleanse(password.data(), password.size());
}

std::optional<BasicCredentials> parseBasicAuthorization(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  if (v.size() < 6 || !std::equal(v.begin(), v.begin() + 6, "basic ", [](char a, char b) {
        return (a >= 'A' && a <= 'Z' ? a + 32 : a) == b;
      }))
    return std::nullopt;
  v.remove_prefix(6);
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  if (v.empty() || v.size() % 4 != 0 || v.size() > 4096) return std::nullopt;
  std::string decoded(v.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                reinterpret_cast<const unsigned char*>(v.data()), static_cast<int>(v.size()));
  if (n < 0) return std::nullopt;
  std::size_t len = static_cast<std::size_t>(n);
  if (v.back() == '=') --len;
  if (v[v.size() - 2] == '=') --len;
  std::optional<BasicCredentials> c(std::in_place);
  const std::size_t colon = std::string_view(decoded.data(), len).find(':');
  if (colon == std::string_view::npos) {
    OPENSSL_cleanse(decoded.data(), decoded.size());
    return std::nullopt;
  }
  c->user.assign(decoded.data(), colon);
  c->password.assign(decoded.data() + colon + 1, len - colon - 1);
  OPENSSL_cleanse(decoded.data(), decoded.size());
  return c;
}

std::string dummyHashFor(const std::vector<UserEntry>& users) {
  const UserEntry* costliest = nullptr;
  for (const UserEntry& u : users) {
    if (!costliest || bcryptCost(u.hash) > bcryptCost(costliest->hash)) costliest = &u;
  }
  const int cost = costliest ? bcryptCost(costliest->hash) : 5;
  // libcrypt draws the salt's random bytes itself.
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (::crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, salt, sizeof salt)) {
    // Any 31 characters of bcrypt's alphabet complete it: what the check
    // verifies against it is refused whatever it gives, so only the cost counts.
    return std::string(salt) + std::string(31, '.');
  }
  if (costliest) return costliest->hash;
  return "$2b$05$.JVb2SOJcAQitcTG4W0QVu" + std::string(31, '.');
}

Authenticator::Authenticator(std::vector<UserEntry> users, std::optional<std::vector<std::string>> controlUsers)
    : dummyHash_(dummyHashFor(users)) {
  for (UserEntry& u : users) {
    User user;
    user.mayAct = !controlUsers || std::find(controlUsers->begin(), controlUsers->end(), u.name) != controlUsers->end();
    user.entry = std::move(u);
    users_.push_back(std::move(user));
  }
}

Authenticator::~Authenticator() {
  for (User& u : users_) OPENSSL_cleanse(u.entry.hash.data(), u.entry.hash.size());
}

Authenticator::Verdict Authenticator::decide(std::size_t user, bool acting) const {
  return acting && !users_[user].mayAct ? Verdict::Forbidden : Verdict::Allowed;
}

std::optional<std::size_t> Authenticator::userOf(const std::optional<Digest>& d) const {
  if (!d) return std::nullopt;
  const auto it = verified_.find(*d);
  if (it == verified_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::size_t> Authenticator::recognise(std::string_view authorization) const {
  if (verified_.empty() || authorization.empty()) return std::nullopt;
  return userOf(digest_(authorization));
}

Authenticator::Clock::duration Authenticator::pauseFor(int strikes) {
  if (strikes < kFreeStrikes) return Clock::duration::zero();
  const int doublings = std::min(strikes - kFreeStrikes, 10);
  return std::min<Clock::duration>(kFirstPause * (1 << doublings), kLongestPause);
}

net::awaitable<Authenticator::Verdict> Authenticator::check(std::string authorization, bool acting,
                                                             net::ip::address peer, std::optional<std::size_t>* user) {
  // 1. Remembered credentials: one keyed digest of the whole value.
  const std::optional<Digest> d = digest_(authorization);
  const std::optional<std::size_t> known = userOf(d);
  std::optional<BasicCredentials> cred;
  if (!known) cred = parseBasicAuthorization(authorization);
  OPENSSL_cleanse(authorization.data(), authorization.size());
  if (known) {
    if (user) *user = known;
    co_return decide(*known, acting);
  }
  if (!cred) co_return Verdict::Unauthorized;

  // The user by name; an unknown one still costs a verification, of the dummy hash.
  std::optional<std::size_t> index;
  for (std::size_t i = 0; i < users_.size(); ++i) {
    if (users_[i].entry.name == cred->user) index = i;
  }

  // 2. Wait for this address's turn: failures and attempts still pending space
  //    further attempts out, so one address cannot keep the worker busy.
  const Clock::time_point now = Clock::now();
  StrikeTable::Strikes& s = strikes_.at(peer, now);
  const Clock::time_point turn = std::max(now, s.next);
  s.next = turn + pauseFor(s.failures + s.pending);
  ++s.pending;
  if (turn > now) {
    net::steady_timer wait(co_await net::this_coro::executor, turn);
    boost::system::error_code ec;
    co_await wait.async_wait(net::redirect_error(net::use_awaitable, ec));
  }

  // 3. bcrypt on the worker thread, in the order of the clients' strikes (this
  //    attempt not counted), unless too many wait already. An unknown name is
  //    verified against the dummy, as costly as the costliest user.
  auto strikes = [this, peer] {
    const StrikeTable::Strikes* s = strikes_.find(peer);
    return s ? s->failures + std::max(s->pending - 1, 0) : 0;
  };
  const std::string& hash = index ? users_[*index].entry.hash : dummyHash_;
  const std::optional<bool> verified = co_await worker_.verify(cred->password, hash, strikes);
  const bool ok = verified.value_or(false) && index.has_value();

  // The table entry may have been dropped and made again meanwhile; look it up afresh.
  StrikeTable::Strikes& after = strikes_.at(peer, Clock::now());
  if (after.pending > 0) --after.pending;
  if (!verified) {
    // Turned away unverified, yet counted: a client that presses on while the
    // worker is full goes behind those that do not (a first login among them).
    ++after.failures;
    co_return Verdict::Busy;
  }
  if (!ok) {
    ++after.failures;
    co_return Verdict::Unauthorized;
  }
  after.failures = 0;
  // One remembered value per user: a new one (another spelling, a changed
  // password) takes the place of the last.
  if (d) {
    User& u = users_[*index];
    if (u.verified) verified_.erase(*u.verified);
    u.verified = *d;
    verified_[*d] = *index;
  }
  if (user) *user = index;
  co_return decide(*index, acting);
}

}  // namespace korvo
