// The connection table's accounting: who is closed when one too many joins
// (waiting connections before served ones), that a closed or ended connection
// leaves the table, and the one line per time the limit is reached.
#include "status/connection_table.hpp"

#include <algorithm>
#include <deque>
#include <memory>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace korvo {
namespace {

using tcp = boost::asio::ip::tcp;

// Open sockets (unconnected: the table only ever closes them) and their entries.
class ConnectionTableTest : public ::testing::Test {
 protected:
  boost::asio::io_context ioc;
  std::deque<tcp::socket> sockets;
  std::optional<ConnectionTable> table;
  std::deque<std::optional<ConnectionTable::Entry>> entries;  // ended before the table

  // Joins a new connection to the table; its index.
  std::size_t join() {
    sockets.emplace_back(ioc).open(tcp::v4());
    entries.emplace_back(std::in_place, *table, sockets.back());
    return sockets.size() - 1;
  }
  // Connection `i`'s task ends, as when its peer went away.
  void end(std::size_t i) {
    entries[i].reset();
    sockets[i].close();
  }
  std::vector<std::size_t> open() const {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < sockets.size(); ++i)
      if (sockets[i].is_open()) out.push_back(i);
    return out;
  }
};

TEST_F(ConnectionTableTest, OneTooManyClosesTheConnectionIdleLongest) {
  testing::StderrCapture log;
  table.emplace(3);
  join();
  join();
  join();
  entries[0]->busy();  // 0 is being served: 1 is now the idlest
  join();
  EXPECT_EQ(open(), (std::vector<std::size_t>{0, 2, 3}));
  entries[0]->waiting();  // answered: it waits behind 2 and 3

  // A connection that ended leaves room; one that was closed does not count twice.
  end(2);
  end(1);
  join();
  EXPECT_EQ(open(), (std::vector<std::size_t>{0, 3, 4}));
  join();
  EXPECT_EQ(open(), (std::vector<std::size_t>{0, 4, 5}));
}

TEST_F(ConnectionTableTest, ServedConnectionsGoOnlyWhenNoneWaits) {
  testing::StderrCapture log;
  table.emplace(3);
  join();
  join();
  join();
  entries[0]->busy();  // mid-request
  entries[1]->busy();  // mid-reply
  // 2 waits (idle or sending its head): it goes first, then each newcomer in turn.
  join();
  EXPECT_EQ(open(), (std::vector<std::size_t>{0, 1, 3}));
  join();
  EXPECT_EQ(open(), (std::vector<std::size_t>{0, 1, 4}));
  // With every other one served, the newcomer itself makes the room.
  entries[4]->busy();
  join();
  EXPECT_EQ(open(), (std::vector<std::size_t>{0, 1, 4}));
  // Out of descriptors with only served connections: the one served longest.
  EXPECT_TRUE(table->closeIdlest());
  EXPECT_EQ(open(), (std::vector<std::size_t>{1, 4}));
}

TEST_F(ConnectionTableTest, MakesRoomOnlyWhenThereIsAConnectionToClose) {
  testing::StderrCapture log;
  table.emplace(0);  // at least one connection is always held
  EXPECT_FALSE(table->closeIdlest());
  join();
  EXPECT_EQ(open(), (std::vector<std::size_t>{0}));
  EXPECT_TRUE(table->closeIdlest());
  EXPECT_FALSE(table->closeIdlest());
  EXPECT_TRUE(open().empty());
}

TEST_F(ConnectionTableTest, SaysOnceThatTheLimitWasReachedUntilWellBelowItAgain) {
  testing::StderrCapture log;
  table.emplace(4);
  for (int i = 0; i < 7; ++i) join();  // three over: one line
  // Down to three, then up again: not well below, so no news.
  for (std::size_t i : open()) {
    if (open().size() > 3) end(i);
  }
  join();
  join();
  // Down to two (half the limit) before one joins: the next time is news.
  for (std::size_t i : open()) {
    if (open().size() > 1) end(i);
  }
  join();
  for (int i = 0; i < 3; ++i) join();
  const std::string line = "HTTP connections reached the limit of 4; the connections idle longest are closed to make room";
  EXPECT_EQ(log.lines(), (std::vector<std::string>{line, line}));
}

}  // namespace
}  // namespace korvo
