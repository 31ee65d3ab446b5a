// The waiting verifications as a small list on the loop thread: each waits on
// a timer that never expires and is woken by cancelling it, when its turn comes
// or when it is turned away; only one is ever on the worker.
#include "access/password_worker.hpp"

#include <algorithm>
#include <pthread.h>
#include <signal.h>

#include <openssl/crypto.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "access/users.hpp"

namespace korvo {

namespace net = boost::asio;

namespace {

// The worker's part; its arguments live in its own frame.
net::awaitable<bool> bcryptTask(std::string password, std::string hash) {
  const bool match = bcryptMatches(password, hash);
  OPENSSL_cleanse(password.data(), password.size());
  co_return match;
}

// Fewer strikes first, then the earlier arrival.
bool before(int aStrikes, std::uint64_t aOrder, int bStrikes, std::uint64_t bOrder) {
  return aStrikes != bStrikes ? aStrikes < bStrikes : aOrder < bOrder;
}

}  // namespace

// A verification's place: leaves the list if it still waits, or hands the
// worker on if it had it, however its coroutine ends.
class PasswordWorker::Place {
 public:
  Place(PasswordWorker& w, Waiter& me) : w_(w), me_(me) {}
  ~Place() {
    if (me_.state == Waiter::State::Turn) {
      w_.handOn();
    } else {
      std::erase(w_.waiting_, &me_);
    }
  }
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;

 private:
  PasswordWorker& w_;
  Waiter& me_;
};

PasswordWorker::PasswordWorker(std::size_t maxWaiting) : maxWaiting_(maxWaiting) {
  // Signals stay with the loop thread: the worker inherits a mask that blocks them all.
  sigset_t all;
  sigset_t old;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pool_.emplace(1);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

PasswordWorker::~PasswordWorker() { pool_->join(); }

// The waiter first in order, or the last, with its strikes now.
std::pair<std::vector<PasswordWorker::Waiter*>::iterator, int> PasswordWorker::pick(bool first) {
  auto chosen = waiting_.end();
  int chosenStrikes = 0;
  for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
    const int s = (*it)->strikes();
    if (chosen == waiting_.end() || before(s, (*it)->order, chosenStrikes, (*chosen)->order) == first) {
      chosen = it;
      chosenStrikes = s;
    }
  }
  return {chosen, chosenStrikes};
}

void PasswordWorker::handOn() {
  running_ = false;
  const auto next = pick(true).first;
  if (next == waiting_.end()) return;
  Waiter* w = *next;
  waiting_.erase(next);
  w->state = Waiter::State::Turn;
  running_ = true;
  w->wake->cancel();
}

net::awaitable<std::optional<bool>> PasswordWorker::verify(std::string password, std::string hash, Strikes strikes) {
  net::steady_timer wake(co_await net::this_coro::executor, net::steady_timer::time_point::max());
  Waiter me{std::move(strikes), arrivals_++, &wake};
  if (!running_) {
    me.state = Waiter::State::Turn;
    running_ = true;
  } else {
    // Full: the one with the most strikes (the latest among equals) stays out.
    if (waiting_.size() >= maxWaiting_) {
      const auto [worst, worstStrikes] = pick(false);
      if (worst == waiting_.end() || me.strikes() >= worstStrikes) {
        OPENSSL_cleanse(password.data(), password.size());
        co_return std::nullopt;
      }
      (*worst)->state = Waiter::State::TurnedAway;
      (*worst)->wake->cancel();
      waiting_.erase(worst);
    }
    waiting_.push_back(&me);
  }
  Place place(*this, me);
  if (me.state == Waiter::State::Waiting) {
    boost::system::error_code ec;
    co_await wake.async_wait(net::redirect_error(net::use_awaitable, ec));
  }
  if (me.state != Waiter::State::Turn) {
    OPENSSL_cleanse(password.data(), password.size());
    co_return std::nullopt;
  }
  // bcrypt on the worker thread; the coroutine resumes on the loop.
  const bool match = co_await net::co_spawn(*pool_, bcryptTask(std::move(password), std::move(hash)), net::use_awaitable);
  // A short password stays in the moved-from string's own buffer.
  password.resize(password.capacity());
  OPENSSL_cleanse(password.data(), password.size());
  co_return match;
}

}  // namespace korvo
