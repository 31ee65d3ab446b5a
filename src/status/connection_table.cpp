// The connection table's queue and the line it logs when the limit is reached.
#include "status/connection_table.hpp"

#include <algorithm>
#include <string>

#include "util/log.hpp"

namespace korvo {

ConnectionTable::Entry::Entry(ConnectionTable& table, boost::asio::ip::tcp::socket& socket)
    : table_(table), socket_(socket) {
  table_.idle_.push_back(this);
  pos_ = std::prev(table_.idle_.end());
  table_.keepLimit();
}

ConnectionTable::Entry::~Entry() {
  if (listed_) table_.idle_.erase(pos_);
}

void ConnectionTable::Entry::touch() {
  if (listed_) table_.idle_.splice(table_.idle_.end(), table_.idle_, pos_);
}

ConnectionTable::ConnectionTable(std::size_t limit) : limit_(std::max<std::size_t>(limit, 1)) {}

bool ConnectionTable::closeIdlest() {
  if (idle_.empty()) return false;
  if (!limitReported_) {
    limitReported_ = true;
    logLine("HTTP connections reached the limit of " + std::to_string(limit_) +
            "; the connections idle longest are closed to make room");
  }
  Entry* e = idle_.front();
  idle_.pop_front();
  e->listed_ = false;
  boost::system::error_code ec;
  e->socket_.close(ec);
  return true;
}

void ConnectionTable::keepLimit() {
  while (idle_.size() > limit_) closeIdlest();
  // Once well below the limit again, the next time it is reached is news.
  if (idle_.size() <= limit_ / 2) limitReported_ = false;
}

}  // namespace korvo
