// What a session asks of the service's users, and nothing more: recognise a
// credential that verified before, decide for that user, or check a new one.
// An interface because the users' code needs OpenSSL: the sessions call it
// without naming that code, whose implementation is in secure_side.cpp.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

namespace korvo {

class UserCheck {
 public:
  // Busy: the password worker has no room for another verification now.
  enum class Verdict { Allowed, Unauthorized, Forbidden, Busy };

  virtual ~UserCheck() = default;

  // The user whose Authorization value this is, when it verified before
  // (nullopt: it has to go through check()). Never suspends or allocates, so
  // the head parser asks it while the value is still in the read buffer.
  virtual std::optional<std::size_t> recognise(std::string_view authorization) const = 0;

  // The verdict for a recognised user; `acting`: the request may change something (POST).
  virtual Verdict decide(std::size_t user, bool acting) const = 0;

  // Checks a value not recognised (it may wait for bcrypt). Takes the value
  // and wipes what is left of it in `authorization`. `user` is set to the
  // user the value names when it verified (Allowed or Forbidden).
  virtual boost::asio::awaitable<Verdict> check(std::string& authorization, bool acting,
                                                boost::asio::ip::address peer, std::optional<std::size_t>& user) = 0;

  // The name of a recognised or verified user: who made a change.
  virtual std::string nameOf(std::size_t user) const = 0;
};

}  // namespace korvo
