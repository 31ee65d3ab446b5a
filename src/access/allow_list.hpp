// The status service's address allow list: which peers may connect at all, and
// the log of refusals (at most one line a minute per address, with a count).
// Pure apart from the log; checked right after accept, before a byte is read.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace korvo {

class AllowList {
 public:
  // Reads "127.0.0.1, 10.0.0.0/8 ::1 fd00::/8": addresses and CIDR networks,
  // separated by commas or blanks. The error names the first bad entry.
  static std::variant<AllowList, std::string> parse(std::string_view text);

  // IPv4 peers seen through a dual-stack socket (::ffff:a.b.c.d) match IPv4 entries.
  bool allows(const boost::asio::ip::address& peer) const;

 private:
  struct Network {
    bool v6 = false;
    std::array<unsigned char, 16> bytes{};
    unsigned prefix = 0;
  };
  std::vector<Network> networks_;
};

// An IPv4-mapped IPv6 address as the IPv4 address it stands for; others unchanged.
boost::asio::ip::address unmapped(const boost::asio::ip::address& a);

// Logs refused connections: the first from an address at once, later ones from
// it at most once a minute with how many there were. Holds a bounded number of
// addresses; the oldest reports are settled to make room.
class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;
  void refused(const boost::asio::ip::address& peer, Clock::time_point now = Clock::now());

 private:
  struct Entry {
    Clock::time_point lastLine;
    std::size_t unreported = 0;
  };
  void settle(Clock::time_point now);
  std::map<boost::asio::ip::address, Entry> entries_;
};

}  // namespace korvo
