// Users of the status service: the `name:bcrypt-hash` file that `htpasswd -B`
// writes, and the check of one request's Basic credentials against it.
// bcrypt is slow on purpose, so it never runs on the event loop: one worker
// thread verifies, and the loop awaits its answer. Credentials that verified
// are remembered as a keyed digest of the whole Authorization value (see
// keyed_digest.hpp), never as cleartext, so a scraper that asks every second
// pays bcrypt once and then one short hash.
// Repeated failures from one address (one IPv6 /64) are spaced out before they
// reach the worker, and a bounded number wait for it (password_worker.hpp), so
// a flood of wrong passwords neither delays others nor the checks.
// Never logs, and no secret leaves this file.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "access/keyed_digest.hpp"
#include "access/password_worker.hpp"
#include "access/strike_table.hpp"

namespace korvo {

struct UserEntry {
  std::string name;
  std::string hash;  // "$2y$05$..." as htpasswd -B writes it
};

struct UsersFile {
  std::vector<UserEntry> users;
  std::vector<std::string> problems;  // one log line each; none holds a hash or a password
};

// Reads the lines of a users file. Blank lines are skipped; a line that is not
// name:bcrypt-hash, whose hash is of another kind, or whose cost is outside
// bcrypt's 04-31, is a problem and left out.
UsersFile parseUsersFile(std::string_view text, std::string_view path);

// Reads the file at `path`: the users and problems as above, plus a problem
// when others may read the file. nullopt and `error` when it cannot be read.
std::optional<UsersFile> readUsersFile(const std::string& path, std::string& error);

// True when `password` gives `hash` under bcrypt (libcrypt's crypt_r); compared in constant time.
bool bcryptMatches(const std::string& password, const std::string& hash);

// "user:password" from an Authorization field value "Basic <base64>"; nullopt when malformed.
struct BasicCredentials {
  std::string user;
  std::string password;
  ~BasicCredentials();
};
std::optional<BasicCredentials> parseBasicAuthorization(std::string_view fieldValue);

// The hash that names no user stand for: as costly as the costliest of
// `users` (cost 05 when there are none), so that an unknown name takes as long
// as the slowest known one. Made without running bcrypt: a fresh salt and a
// digest no password gives. When no salt can be had, the costliest user's own
// hash stands in (an unknown name is refused whatever it verifies as).
std::string dummyHashFor(const std::vector<UserEntry>& users);

class Authenticator {
 public:
  // Busy: too many verifications wait for the worker; try again later.
  enum class Verdict { Allowed, Unauthorized, Forbidden, Busy };
  using Clock = std::chrono::steady_clock;

  // Builds the users table from a users file's entries (readUsersFile), with
  // the dummy hash for unknown names. `controlUsers`: the names that may act
  // (POST); nullopt lets every user act.
  Authenticator(std::vector<UserEntry> users, std::optional<std::vector<std::string>> controlUsers);
  ~Authenticator();
  Authenticator(const Authenticator&) = delete;
  Authenticator& operator=(const Authenticator&) = delete;

  // Decides one request on the loop thread: Unauthorized for missing or wrong
  // credentials, Forbidden for a user who may not act when `acting`, Busy when
  // the password worker has no room (nothing was verified; it counts as a strike).
  // `user`, when given, is set to the user the value names once it verified.
  boost::asio::awaitable<Verdict> check(std::string authorization, bool acting, boost::asio::ip::address peer,
                                        std::optional<std::size_t>* user = nullptr);
  const std::string& nameOf(std::size_t user) const { return users_[user].entry.name; }

  // A remembered credential, decided without suspending or allocating: the
  // user whose Authorization value this is, when it verified before (nullopt:
  // it has to go through check()), and the verdict for that user.
  std::optional<std::size_t> recognise(std::string_view authorization) const;
  Verdict decide(std::size_t user, bool acting) const;

  // The pause before the next verification from an address that has `strikes`
  // failed or pending attempts: none for the first few, then doubling up to a cap.
  static Clock::duration pauseFor(int strikes);

 private:
  using Digest = KeyedDigest::Tag;
  struct User {
    UserEntry entry;
    bool mayAct = true;
    std::optional<Digest> verified;  // the value last verified for this user
  };

  // The user whose verified value has digest `d`.
  std::optional<std::size_t> userOf(const std::optional<Digest>& d) const;

  std::vector<User> users_;
  std::string dummyHash_;  // verified for unknown names, so they take as long as known ones
  KeyedDigest digest_;
  // Digests of values that verified, to their user. Looked up by digest: the
  // key is secret, so the lookup's timing tells nothing about a guess, and the
  // digest's first bytes are already as good a hash as any.
  struct DigestHash {
    std::size_t operator()(const Digest& d) const noexcept {
      std::size_t h;
      std::memcpy(&h, d.data(), sizeof h);
      return h;
    }
  };
  std::unordered_map<Digest, std::size_t, DigestHash> verified_;
  StrikeTable strikes_;
  PasswordWorker worker_;
};

}  // namespace korvo
