// Parsing and matching of the allow list, the entries that cannot match, and
// the rate-limited refusal log.
#include "access/allow_list.hpp"

#include <algorithm>
#include <charconv>

#include "config/list_text.hpp"
#include "util/log.hpp"

namespace korvo {

namespace net = boost::asio;

namespace {

// Serves as the shortest gap between two lines for one address, the age at which settle may drop
// an address, and the gap between untracked lines.
constexpr std::chrono::minutes kReportPeriod{1};
constexpr std::size_t kMaxTracked = RefusalLog::kMaxTracked;

}  // namespace

// Both allows and refused go through this, so an IPv4 client has one identity whichever kind of
// socket accepted it.
net::ip::address unmapped(const net::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
  return a;
}

std::variant<AllowList, std::string> AllowList::parse(std::string_view text) {
  AllowList list;
  for (std::string_view entry : splitList(text)) {
    const std::string bad = "not an address or network: \"" + loggedText(entry) + "\"";
    const std::size_t slash = entry.find('/');
    boost::system::error_code ec;
    // With no slash, substr(0, npos) takes the whole entry. The error_code overload turns bad text
    // into a returned error instead of an exception.
    const net::ip::address addr = net::ip::make_address(std::string(entry.substr(0, slash)), ec);
    if (ec) return bad;
    Network n;
    n.text = std::string(entry);
    n.zoned = entry.substr(0, slash).find('%') != std::string_view::npos;
    n.v6 = addr.is_v6();
    const unsigned maxPrefix = n.v6 ? 128 : 32;
    n.prefix = maxPrefix;
    if (slash != std::string_view::npos) {
      std::string_view p = entry.substr(slash + 1);
      auto [end, err] = std::from_chars(p.data(), p.data() + p.size(), n.prefix);
      if (p.empty() || err != std::errc() || end != p.data() + p.size() || n.prefix > maxPrefix) return bad;
    }
    if (n.v6) {
      n.bytes = addr.to_v6().to_bytes();
    } else {
      const auto b = addr.to_v4().to_bytes();
      std::copy(b.begin(), b.end(), n.bytes.begin());
    }
    list.networks_.push_back(n);
  }
  if (list.networks_.empty()) return std::string("no address or network given");
  return list;
}

bool AllowList::allows(const net::ip::address& peer) const {
  const net::ip::address a = unmapped(peer);
  std::array<unsigned char, 16> bytes{};
  if (a.is_v6()) {
    bytes = a.to_v6().to_bytes();
  } else {
    const auto b = a.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), bytes.begin());
  }
  for (const Network& n : networks_) {
    if (n.v6 != a.is_v6()) continue;
    unsigned bits = n.prefix;
    bool match = true;
    // Compares byte by byte until the prefix is used up. A /20 checks two whole bytes, then the
    // third under 0xf0; a /0 never enters the loop and matches every peer of its family.
    for (std::size_t i = 0; bits > 0 && match; ++i, bits = bits >= 8 ? bits - 8 : 0) {
      const unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
      match = (bytes[i] & mask) == (n.bytes[i] & mask);
    }
    if (match) return true;
  }
  return false;
}

// The first reason that applies wins. Mapped entries are tested before the family, so they get the
// advice to write the IPv4 form even when only IPv4 clients arrive.
std::vector<std::string> AllowList::unmatchable(PeerFamilies families) const {
  std::vector<std::string> out;
  for (const Network& n : networks_) {
    const auto& b = n.bytes;
    // Below 96 bits the network also covers IPv6 addresses that are not mapped, so it can still
    // match.
    const bool mapped = n.v6 && n.prefix >= 96 && std::all_of(b.begin(), b.begin() + 10, [](unsigned char c) {
      return c == 0;
    }) && b[10] == 0xff && b[11] == 0xff;
    const bool unspecified = n.prefix == (n.v6 ? 128u : 32u) &&
                             std::all_of(b.begin(), b.begin() + (n.v6 ? 16 : 4), [](unsigned char c) { return c == 0; });
    const bool multicast = n.v6 ? n.prefix >= 8 && b[0] == 0xff : n.prefix >= 4 && (b[0] & 0xF0) == 0xE0;
    std::string why;
    if (mapped) {
      // Peers on a dual-stack socket are matched as the IPv4 address they stand for.
      const net::ip::address_v4 v4({b[12], b[13], b[14], b[15]});
      why = "never matches: IPv4 clients are matched by their IPv4 address; write " + v4.to_string() +
            (n.prefix < 128 ? "/" + std::to_string(n.prefix - 96) : "");
    } else if (!n.v6 && families == PeerFamilies::IPv6) {
      why = "never matches: only IPv6 clients reach the service's address";
    } else if (n.v6 && families == PeerFamilies::IPv4) {
      why = "never matches: only IPv4 clients reach the service's address";
    } else if (unspecified) {
      why = std::string("never matches: no client connects from the unspecified address; ") +
            (n.v6 ? "::/0 allows every IPv6 client" : "0.0.0.0/0 allows every IPv4 client");
    } else if (multicast) {
      why = "never matches: no client connects from a multicast address";
    } else if (n.zoned) {
      why = "matches other than written: the zone id is ignored, so the address is allowed on every interface";
    } else {
      continue;
    }
    out.push_back("allow: \"" + loggedText(n.text) + "\" " + why);
  }
  return out;
}

void RefusalLog::refused(const net::ip::address& peer, Clock::time_point now) {
  const net::ip::address a = unmapped(peer);
  auto it = entries_.find(a);
  if (it == entries_.end()) {
    // A full table is walked only once settleDue_ is reached or when none is set, which keeps a
    // flood of new addresses from costing a full walk per refusal.
    if (entries_.size() >= kMaxTracked && (!settleDue_ || now >= *settleDue_)) settle(now);
    if (entries_.size() >= kMaxTracked) {
      // No room: a line per connection here would let many addresses flood the log.
      ++untracked_;
      reportUntracked(now);
      return;
    }
    entries_.emplace(a, Entry{now, 0});
    logLine("HTTP connection from " + a.to_string() + " refused: address not allowed");
    return;
  }
  // No timer flushes the counts; they are written only when a later refusal comes in, so tracked
  // addresses push out the untracked count too.
  reportUntracked(now);
  Entry& e = it->second;
  // Counted before the period test, so the line includes this refusal: after refusals at 0, 20 and
  // 70 seconds, the one at 70 reports 2.
  ++e.unreported;
  if (now - e.lastLine < kReportPeriod) return;
  logLine("HTTP connections from " + a.to_string() + " refused: address not allowed (" +
          std::to_string(e.unreported) + " since the last report)");
  e.lastLine = now;
  e.unreported = 0;
}

// Drops the addresses whose last line is a period old, reporting what they still owe.
// Until the oldest line left is a period old, a full table has nothing to drop,
// and no refusal needs to look through it again.
void RefusalLog::settle(Clock::time_point now) {
  settleDue_.reset();
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (now - it->second.lastLine < kReportPeriod) {
      // Keeps the earliest due time among the entries that stay. If one of them logs again later,
      // this time is merely early and costs one needless walk.
      if (!settleDue_ || it->second.lastLine + kReportPeriod < *settleDue_) settleDue_ = it->second.lastLine + kReportPeriod;
      ++it;
      continue;
    }
    if (it->second.unreported > 0) {
      logLine("HTTP connections from " + it->first.to_string() + " refused: address not allowed (" +
              std::to_string(it->second.unreported) + " since the last report)");
    }
    // A dropped address that returns counts as new and gets a line at once.
    it = entries_.erase(it);
  }
  reportUntracked(now);
}

// The untracked refusals' count: the first at once, then at most once a period.
void RefusalLog::reportUntracked(Clock::time_point now) {
  if (untracked_ == 0 || (untrackedLine_ && now - *untrackedLine_ < kReportPeriod)) return;
  logLine("HTTP connections from addresses beyond the " + std::to_string(kMaxTracked) +
          " tracked refused: address not allowed (" + std::to_string(untracked_) + " since the last report)");
  untrackedLine_ = now;
  untracked_ = 0;
}

}  // namespace korvo
