// The status service's address allow list: which peers may connect at all, and
// the log of refusals (at most one line a minute per address, with a count).
// Pure apart from the log; checked right after accept, before a byte is read.
// Also which entries can never match, for the start-up warning and --check-config.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace korvo {

// Which clients reach a listening socket: the family its bound address lets
// in (IPv4 clients on a dual-stack socket count as IPv4).
enum class PeerFamilies { IPv4, IPv6, Both };

class AllowList {
 public:
  // Reads "127.0.0.1, 10.0.0.0/8 ::1 fd00::/8": addresses and CIDR networks,
  // separated by commas or blanks. The error names the first bad entry.
  static std::variant<AllowList, std::string> parse(std::string_view text);

  // IPv4 peers seen through a dual-stack socket (::ffff:a.b.c.d) match IPv4 entries.
  bool allows(const boost::asio::ip::address& peer) const;

  // One text per entry that the parser takes but no client of a service that
  // `families` reach can ever match (or that matches other than written):
  // IPv4-mapped IPv6 entries, entries of the family the listener never sees,
  // the unspecified and multicast addresses, and zone ids, which are ignored.
  // Each reads "allow: "ENTRY" ...", ready to be logged.
  std::vector<std::string> unmatchable(PeerFamilies families) const;

 private:
  struct Network {
    std::string text;  // as written, for the warnings
    bool zoned = false;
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
// addresses (kMaxTracked); the oldest reports are settled to make room. Refusals
// from addresses beyond those (many addresses within a minute, as one IPv6 /64
// has) are only counted, and their count is logged in one line a minute.
class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMaxTracked = 1024;
  void refused(const boost::asio::ip::address& peer, Clock::time_point now = Clock::now());

 private:
  struct Entry {
    Clock::time_point lastLine;
    std::size_t unreported = 0;
  };
  void settle(Clock::time_point now);
  void reportUntracked(Clock::time_point now);
  std::map<boost::asio::ip::address, Entry> entries_;
  std::size_t untracked_ = 0;  // refusals not yet reported from addresses not tracked
  std::optional<Clock::time_point> untrackedLine_;  // none yet
  std::optional<Clock::time_point> settleDue_;      // when settle may next drop an address
};

}  // namespace korvo
