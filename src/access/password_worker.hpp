// The password worker: the one thread that runs bcrypt, and the verifications
// waiting for it. At most a fixed number wait; the one from the client with the
// fewest strikes goes next, and a full queue turns away the one with the most,
// so a flood from many addresses neither grows without bound nor keeps a
// client with a clean record waiting behind it. Strikes are asked for when a
// choice is made, so attempts that pile up from one client count against all
// of its own. Loop thread only, apart from
// the bcrypt run itself, which sees copies of the password and the hash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

namespace korvo {

class PasswordWorker {
 public:
  // At cost 10 (about 60 ms), eight waiting keep the wait of one admitted under
  // a second, and a few users logging in at once still fit.
  static constexpr std::size_t kMaxWaiting = 8;

  explicit PasswordWorker(std::size_t maxWaiting = kMaxWaiting);
  ~PasswordWorker();
  PasswordWorker(const PasswordWorker&) = delete;
  PasswordWorker& operator=(const PasswordWorker&) = delete;

  // The client's failed and pending attempts besides this one, as they are now.
  using Strikes = std::function<int()>;

  // Whether `password` gives `hash` (bcryptMatches), run on the worker after
  // the verifications before it; nullopt when it was turned away without a
  // run. `strikes` orders it among the others.
  boost::asio::awaitable<std::optional<bool>> verify(std::string password, std::string hash, Strikes strikes);

  std::size_t waiting() const { return waiting_.size(); }

 private:
  struct Waiter {
    Strikes strikes;
    std::uint64_t order;
    boost::asio::steady_timer* wake;
    enum class State { Waiting, Turn, TurnedAway } state = State::Waiting;
  };
  class Place;
  std::pair<std::vector<Waiter*>::iterator, int> pick(bool first);
  void handOn();

  std::size_t maxWaiting_;
  std::vector<Waiter*> waiting_;
  bool running_ = false;  // a verification has the worker
  std::uint64_t arrivals_ = 0;
  std::optional<boost::asio::thread_pool> pool_;  // one thread, started with every signal blocked
};

}  // namespace korvo
