#include "exec/spawn_gate.hpp"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <utility>

#include <sys/resource.h>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>

namespace korvo {

namespace net = boost::asio;

namespace {

// Made on first use and gone with the loop. A turn ends when the posted pump
// runs: by then the loop has polled for I/O and queued what was ready, and
// that runs before the pump's next turn.
class StartGate : public net::execution_context::service {
 public:
  using key_type = StartGate;
  static inline net::execution_context::id id;

  explicit StartGate(net::execution_context& ctx)
      : net::execution_context::service(ctx), limit_(runningCommandLimit()) {}

  bool tryTake(const LoopExecutor& ex) {
    if (!starts_.empty() || !startAllowed()) return false;
    ++requested_;
    grant();
    postPump(ex);  // ends this turn
    return true;
  }

  void waitForStart(const LoopExecutor& ex, net::any_completion_handler<void()> handler) {
    starts_.push_back(std::move(handler));
    ++requested_;
    postPump(ex);
  }

  void waitBehind(const LoopExecutor& ex, net::any_completion_handler<void()> handler) {
    // Both counts only grow, so the queue stays in the order of `after`.
    behind_.push_back({std::move(handler), std::min(requested_, granted_ + kBehindStarts)});
    postPump(ex);
  }

  void release(const LoopExecutor& ex) {
    --running_;
    if (!starts_.empty() && !shutDown_) postPump(ex);
  }

 private:
  bool startAllowed() const { return used_ < kStartsPerTurn && running_ < limit_; }

  void grant() {
    ++used_;
    ++running_;
    ++granted_;
  }

  void postPump(const LoopExecutor& ex) {
    if (pumpPosted_ || shutDown_) return;
    pumpPosted_ = true;
    net::post(ex, [this, ex] { pump(ex); });
  }

  // A new turn: hands its starts to the first waiters, then lets go the
  // waiters behind them whose starts have all been granted, or all of them
  // when the starts wait for running commands to end (those commands may be
  // the ones behind). Each waiter resumes here and runs until it suspends.
  void pump(const LoopExecutor& ex) {
    pumpPosted_ = false;
    used_ = 0;
    while (!starts_.empty() && startAllowed()) {
      net::any_completion_handler<void()> next = std::move(starts_.front());
      starts_.pop_front();
      grant();
      std::move(next)();
    }
    while (!behind_.empty() && (behind_.front().after <= granted_ || running_ >= limit_)) {
      net::any_completion_handler<void()> next = std::move(behind_.front().handler);
      behind_.pop_front();
      std::move(next)();
    }
    // Once more after a turn with starts, to end that turn; a start that
    // waits for a running command is woken by its release instead.
    if (used_ > 0 || (!starts_.empty() && running_ < limit_)) postPump(ex);
  }

  void shutdown() override {
    shutDown_ = true;
    starts_.clear();
    behind_.clear();
  }

  struct Behind {
    net::any_completion_handler<void()> handler;
    std::uint64_t after;  // runs once this many starts have been granted
  };
  const std::size_t limit_;
  std::deque<net::any_completion_handler<void()>> starts_;
  std::deque<Behind> behind_;
  std::uint64_t requested_ = 0;  // starts granted at once or queued, ever
  std::uint64_t granted_ = 0;    // starts granted, ever
  std::size_t running_ = 0;      // granted starts whose slot is still held
  int used_ = 0;                 // starts granted in this turn
  bool pumpPosted_ = false;
  bool shutDown_ = false;
};

StartGate& gateOf(const LoopExecutor& ex) { return net::use_service<StartGate>(ex.context()); }

}  // namespace

std::size_t runningCommandLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return SIZE_MAX / 2;
  const auto soft = static_cast<std::size_t>(rl.rlim_cur);
  if (soft <= kReservedDescriptors + kDescriptorsPerCommand) return 1;
  return (soft - kReservedDescriptors) / kDescriptorsPerCommand;
}

bool tryTakeStartTurn(const LoopExecutor& ex) { return gateOf(ex).tryTake(ex); }

void waitForStartTurn(const LoopExecutor& ex, net::any_completion_handler<void()> handler) {
  gateOf(ex).waitForStart(ex, std::move(handler));
}

void waitBehindStarts(const LoopExecutor& ex, net::any_completion_handler<void()> handler) {
  gateOf(ex).waitBehind(ex, std::move(handler));
}

StartSlot::StartSlot(const LoopExecutor& ex) : ex_(ex) {}

StartSlot::~StartSlot() { gateOf(ex_).release(ex_); }

}  // namespace korvo
