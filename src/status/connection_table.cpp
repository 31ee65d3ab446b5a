// The connection table's two queues and the line it logs when the limit is reached.
#include "status/connection_table.hpp"

#include <algorithm>
#include <string>

#include "util/log.hpp"

namespace korvo {

ConnectionTable::Entry::Entry(ConnectionTable& table, boost::asio::ip::tcp::socket& socket)
    : table_(table), socket_(socket) {
  table_.waiting_.push_back(this);
  list_ = &table_.waiting_;
  pos_ = std::prev(table_.waiting_.end());
  table_.keepLimit();
}

ConnectionTable::Entry::~Entry() {
  if (list_) list_->erase(pos_);
}

void ConnectionTable::Entry::busy() { moveTo(table_.busy_); }

void ConnectionTable::Entry::waiting() { moveTo(table_.waiting_); }

void ConnectionTable::Entry::moveTo(std::list<Entry*>& list) {
  if (!list_) return;
  list.splice(list.end(), *list_, pos_);
  list_ = &list;
}

ConnectionTable::ConnectionTable(std::size_t limit) : limit_(std::max<std::size_t>(limit, 1)) {}

bool ConnectionTable::closeIdlest() {
  std::list<Entry*>& from = waiting_.empty() ? busy_ : waiting_;
  if (from.empty()) return false;
  if (!limitReported_) {
    limitReported_ = true;
    logLine("HTTP connections reached the limit of " + std::to_string(limit_) +
            "; the connections idle longest are closed to make room");
  }
  Entry* e = from.front();
  from.pop_front();
  e->list_ = nullptr;
  boost::system::error_code ec;
  e->socket_.close(ec);
  return true;
}

void ConnectionTable::keepLimit() {
  while (size() > limit_) closeIdlest();
  // Once well below the limit again, the next time it is reached is news.
  if (size() <= limit_ / 2) limitReported_ = false;
}

}  // namespace korvo
