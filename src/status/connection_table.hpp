// The connections the status service holds, the one idle longest first, and
// the bound on how many: a connection that joins beyond the limit closes the
// one at the front. An idle flood then holds at most the limit's worth of
// descriptors and never locks out a client that is talking.
#pragma once

#include <cstddef>
#include <list>

#include <boost/asio/ip/tcp.hpp>

namespace korvo {

class ConnectionTable {
 public:
  // A connection's place in the table, for as long as its task lives.
  class Entry {
   public:
    Entry(ConnectionTable& table, boost::asio::ip::tcp::socket& socket);
    ~Entry();
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    // The connection did something: it goes to the back of the queue.
    void touch();

   private:
    friend class ConnectionTable;
    ConnectionTable& table_;
    boost::asio::ip::tcp::socket& socket_;
    std::list<Entry*>::iterator pos_;
    bool listed_ = true;
  };

  // At least one connection is always held.
  explicit ConnectionTable(std::size_t limit);

  // Closes the connection idle longest; false when there is none. Its task
  // sees its operations aborted and ends on its own. The first time in a while
  // that this happens, one line says so.
  bool closeIdlest();

 private:
  void keepLimit();

  std::size_t limit_;
  std::list<Entry*> idle_;
  bool limitReported_ = false;
};

}  // namespace korvo
