// The start gate: starts spread over turns of the loop, children on their way to the shell
// counted, and the commands running at once bounded by their share of the descriptors.
#include "exec/spawn_gate.hpp"

#include <algorithm>
#include <chrono>

#include <boost/asio/post.hpp>

#include "exec/launch/launcher.hpp"

namespace korvo {

namespace net = boost::asio;

StartGate::StartGate(net::execution_context& ctx, std::size_t commandLimit, DaemonStats& stats)
    : net::execution_context::service(ctx),
      limit_(std::max<std::size_t>(commandLimit, 1)),
      stats_(stats),
      startingNow_(childrenStarting) {}

bool StartGate::startAllowed() const {
  return used_ < kStartsPerTurn && running_ < limit_ && startingNow_() < kStartingAtOnce;
}

// Nothing else tells the loop when a child has reached its exec, so a start
// held back for that looks again a little later; the loop sleeps meanwhile.
void StartGate::recheckLater() {
  if (recheckArmed_ || shutDown_) return;
  if (!recheck_) recheck_.emplace(static_cast<net::io_context&>(context()));
  recheckArmed_ = true;
  recheck_->expires_after(kStartingRecheck);
  recheck_->async_wait([this](const boost::system::error_code& ec) {
    recheckArmed_ = false;
    if (!ec) pump();
  });
}

bool StartGate::tryTake() {
  if (!starts_.empty() || !startAllowed()) return false;
  grant();
  postPump();  // ends this turn
  return true;
}

void StartGate::waitForStart(Handler handler) {
  starts_.push_back(std::move(handler));
  ++stats_.commandsWaiting;
  postPump();
}

void StartGate::waitBehind(Handler handler) {
  // Granted only grows and the queue of starts only shrinks from the front,
  // so the queue stays in the order of `after`.
  behind_.push_back({std::move(handler), granted_ + std::min(starts_.size(), kBehindStarts)});
  postPump();
}

void StartGate::release() {
  --running_;
  --stats_.commandsRunning;
  if (!starts_.empty()) postPump();
}

void StartGate::grant() {
  ++used_;
  ++running_;
  ++granted_;
  ++stats_.commandsRunning;
}

void StartGate::postPump() {
  if (pumpPosted_ || shutDown_) return;
  pumpPosted_ = true;
  net::post(static_cast<net::io_context&>(context()), [this] { pump(); });
}

// A new turn: hands its starts to the first waiters, then lets go the
// waiters behind them whose starts have all been granted, or all of them
// when the starts wait for running commands to end (those commands may be
// the ones behind). Each waiter resumes here and runs until it suspends.
void StartGate::pump() {
  pumpPosted_ = false;
  used_ = 0;
  while (!starts_.empty() && startAllowed()) {
    Handler next = std::move(starts_.front());
    starts_.pop_front();
    --stats_.commandsWaiting;
    grant();
    std::move(next)();
  }
  while (!behind_.empty() && (behind_.front().after <= granted_ || running_ >= limit_)) {
    Handler next = std::move(behind_.front().handler);
    behind_.pop_front();
    std::move(next)();
  }
  // Once more after a turn with starts, to end that turn; a start that
  // waits for a running command is woken by its release instead, and one
  // held back for children on their way looks again a little later.
  if (used_ > 0) {
    postPump();
  } else if (!starts_.empty() && running_ < limit_) {
    recheckLater();
  }
}

void StartGate::shutdown() {
  shutDown_ = true;
  stats_.commandsWaiting -= starts_.size();
  starts_.clear();
  behind_.clear();
  recheck_.reset();
}

StartGate& installStartGate(net::io_context& ioc, std::size_t commandLimit, DaemonStats& stats) {
  return net::make_service<StartGate>(ioc, commandLimit, stats);
}

}  // namespace korvo
