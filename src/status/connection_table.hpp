// The connections the status service holds, and the bound on how many: a
// connection that joins beyond the limit closes one. Connections that wait
// (idle between requests, or still sending a head) go first, the one waiting
// longest first; one in the middle of a request or a reply goes only when none
// waits. A flood of idle or half-sent connections then holds at most the
// limit's worth of descriptors and never cuts off a client being served.
#pragma once

#include <cstddef>
#include <list>

#include <boost/asio/ip/tcp.hpp>

namespace korvo {

class ConnectionTable {
 public:
  // A connection's place in the table, for as long as its task lives. It
  // joins as waiting.
  class Entry {
   public:
    Entry(ConnectionTable& table, boost::asio::ip::tcp::socket& socket);
    ~Entry();
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    // Its request's head has come: it is served from now on.
    void busy();
    // Its reply is sent: it waits for the next request, behind the others waiting.
    void waiting();

   private:
    friend class ConnectionTable;
    void moveTo(std::list<Entry*>& list);
    ConnectionTable& table_;
    boost::asio::ip::tcp::socket& socket_;
    std::list<Entry*>* list_ = nullptr;  // null once closed by the table
    std::list<Entry*>::iterator pos_;
  };

  // At least one connection is always held.
  explicit ConnectionTable(std::size_t limit);

  // Closes the connection waiting longest, or when none waits the one busy
  // longest; false when there is none. Its task sees its operations aborted
  // and ends on its own. The first time in a while that this happens, one
  // line says so.
  bool closeIdlest();

 private:
  void keepLimit();
  std::size_t size() const { return waiting_.size() + busy_.size(); }

  std::size_t limit_;
  std::list<Entry*> waiting_;
  std::list<Entry*> busy_;
  bool limitReported_ = false;
};

}  // namespace korvo
