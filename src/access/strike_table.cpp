// The strike table: a map of groups with a list in order of use, so the entry
// used longest ago is found at once when the table is full.
#include "access/strike_table.hpp"

#include <algorithm>

#include "access/allow_list.hpp"

namespace korvo {

namespace net = boost::asio;

net::ip::address strikeGroup(const net::ip::address& peer) {
  const net::ip::address a = unmapped(peer);
  if (a.is_v4()) return a;
  net::ip::address_v6::bytes_type b = a.to_v6().to_bytes();
  std::fill(b.begin() + 8, b.end(), 0);
  return net::ip::address_v6(b);
}

const StrikeTable::Strikes* StrikeTable::find(const net::ip::address& peer) const {
  const auto it = entries_.find(strikeGroup(peer));
  return it == entries_.end() ? nullptr : &it->second.strikes;
}

StrikeTable::Strikes& StrikeTable::at(const net::ip::address& peer, Clock::time_point now) {
  const net::ip::address group = strikeGroup(peer);
  auto it = entries_.find(group);
  if (it != entries_.end()) {
    order_.splice(order_.begin(), order_, it->second.place);
    it->second.used = now;
    return it->second.strikes;
  }
  // Quiet entries first, then, at the cap, the one used longest ago.
  while (!order_.empty()) {
    const auto last = entries_.find(order_.back());
    const bool quiet = last->second.strikes.pending == 0 && now - last->second.used > kForgottenAfter;
    if (!quiet && entries_.size() < capacity_) break;
    entries_.erase(last);
    order_.pop_back();
  }
  order_.push_front(group);
  Entry& e = entries_[group];
  e.used = now;
  e.place = order_.begin();
  return e.strikes;
}

}  // namespace korvo
