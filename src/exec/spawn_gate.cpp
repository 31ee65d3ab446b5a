#include "exec/spawn_gate.hpp"

#include <algorithm>
#include <chrono>

#include <sys/resource.h>

#include <boost/asio/post.hpp>

#include "core/check_stats.hpp"
#include "exec/launch/launcher.hpp"

namespace korvo {

namespace net = boost::asio;

namespace {
std::size_t configuredConnections = 0;
}  // namespace

DescriptorBudget descriptorBudget(std::uint64_t softLimit, std::size_t maxConnections) {
  constexpr std::size_t kMinConnections = 16;
  const std::uint64_t limit = std::min<std::uint64_t>(softLimit, std::uint64_t{1} << 40);
  DescriptorBudget b{};
  if (maxConnections > 0) {
    b.connections = maxConnections;
  } else {
    const std::uint64_t quarter = limit / 4;
    b.connections = quarter > kOtherDescriptors + kMinConnections ? static_cast<std::size_t>(quarter) - kOtherDescriptors
                                                                   : kMinConnections;
  }
  const std::uint64_t kept = std::uint64_t{b.connections} + kOtherDescriptors;
  b.commands = limit > kept + kDescriptorsPerCommand ? static_cast<std::size_t>((limit - kept) / kDescriptorsPerCommand)
                                                     : 1;
  return b;
}

DescriptorBudget currentDescriptorBudget() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) {
    // No limit to share out: a bound that only a runaway reaches.
    return descriptorBudget(std::uint64_t{1} << 20, configuredConnections);
  }
  return descriptorBudget(rl.rlim_cur, configuredConnections);
}

void setConnectionLimit(std::size_t maxConnections) { configuredConnections = maxConnections; }

std::size_t runningCommandLimit() { return currentDescriptorBudget().commands; }

StartGate::StartGate(net::execution_context& ctx)
    : net::execution_context::service(ctx), limit_(runningCommandLimit()), startingNow_(childrenStarting) {}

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
  ++daemonStats.commandsWaiting;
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
  --daemonStats.commandsRunning;
  if (!starts_.empty()) postPump();
}

void StartGate::grant() {
  ++used_;
  ++running_;
  ++granted_;
  ++daemonStats.commandsRunning;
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
    --daemonStats.commandsWaiting;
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
  daemonStats.commandsWaiting -= starts_.size();
  starts_.clear();
  behind_.clear();
  recheck_.reset();
}

StartGate& startGate(const LoopExecutor& ex) { return net::use_service<StartGate>(ex.context()); }

}  // namespace korvo
