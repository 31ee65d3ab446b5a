// The failed and pending password attempts per client, which space out its
// further attempts: one entry per IPv4 address and per IPv6 /64 (one machine
// is usually given a whole /64), in a table of bounded size. Pure; loop thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <map>

#include <boost/asio/ip/address.hpp>

namespace korvo {

// The address whose entry a peer shares: an IPv4 address itself (also seen as
// ::ffff:a.b.c.d), an IPv6 address's /64 network.
boost::asio::ip::address strikeGroup(const boost::asio::ip::address& peer);

class StrikeTable {
 public:
  using Clock = std::chrono::steady_clock;
  struct Strikes {
    int failures = 0;
    int pending = 0;
    Clock::time_point next{};  // the group's next turn
  };

  static constexpr std::size_t kDefaultCapacity = 4096;
  static constexpr std::chrono::minutes kForgottenAfter{15};

  explicit StrikeTable(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  // The entry of `peer`'s group, made when there is none. At the capacity the
  // entry used longest ago goes to make room, pending attempts or not: the cap
  // holds whatever many addresses send. Entries unused for kForgottenAfter with
  // nothing pending go as well. The reference holds until the next call.
  Strikes& at(const boost::asio::ip::address& peer, Clock::time_point now);

  // The entry of `peer`'s group without making one or counting as a use.
  const Strikes* find(const boost::asio::ip::address& peer) const;

  std::size_t size() const { return entries_.size(); }
  bool holds(const boost::asio::ip::address& peer) const { return entries_.count(strikeGroup(peer)) > 0; }

 private:
  struct Entry {
    Strikes strikes;
    Clock::time_point used;
    std::list<boost::asio::ip::address>::iterator place;  // in order_
  };
  std::size_t capacity_;
  std::map<boost::asio::ip::address, Entry> entries_;
  std::list<boost::asio::ip::address> order_;  // the entry used last first
};

}  // namespace korvo
