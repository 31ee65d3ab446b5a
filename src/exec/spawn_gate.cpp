#include "exec/spawn_gate.hpp"

#include <deque>
#include <utility>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>

namespace korvo {

namespace net = boost::asio;
using LoopExecutor = net::io_context::executor_type;

namespace {

// One gate per event loop, made on first use and gone with the loop. A turn
// ends when the posted pump runs: by then the loop has polled for I/O and
// queued what was ready, and that runs before the pump's next turn.
class StartGate : public net::execution_context::service {
 public:
  using key_type = StartGate;
  static inline net::execution_context::id id;

  explicit StartGate(net::execution_context& ctx) : net::execution_context::service(ctx) {}

  bool tryTake(const LoopExecutor& ex) {
    if (!waiting_.empty() || used_ >= kStartsPerTurn) return false;
    ++used_;
    postPump(ex);
    return true;
  }

  void wait(const LoopExecutor& ex, net::any_completion_handler<void()> handler, bool takesStart) {
    waiting_.push_back({std::move(handler), takesStart});
    postPump(ex);
  }

 private:
  void postPump(const LoopExecutor& ex) {
    if (pumpPosted_) return;
    pumpPosted_ = true;
    net::post(ex, [this, ex] { pump(ex); });
  }

  // A new turn: hands its starts to the first waiters, and runs the waiters
  // that need none up to the first start that must wait for the next turn.
  // Each resumes here and runs until it suspends again.
  void pump(const LoopExecutor& ex) {
    pumpPosted_ = false;
    used_ = 0;
    while (!waiting_.empty() && !(waiting_.front().takesStart && used_ >= kStartsPerTurn)) {
      Waiter next = std::move(waiting_.front());
      waiting_.pop_front();
      if (next.takesStart) ++used_;
      std::move(next.handler)();
    }
    // Once more after a turn with starts, to end that turn.
    if (used_ > 0 || !waiting_.empty()) postPump(ex);
  }

  void shutdown() override { waiting_.clear(); }

  struct Waiter {
    net::any_completion_handler<void()> handler;
    bool takesStart;
  };
  std::deque<Waiter> waiting_;
  int used_ = 0;
  bool pumpPosted_ = false;
};

}  // namespace

bool tryTakeStartTurn(const LoopExecutor& ex) { return net::use_service<StartGate>(ex.context()).tryTake(ex); }

void waitForStartTurn(const LoopExecutor& ex, net::any_completion_handler<void()> handler) {
  net::use_service<StartGate>(ex.context()).wait(ex, std::move(handler), true);
}

void waitBehindStarts(const LoopExecutor& ex, net::any_completion_handler<void()> handler) {
  net::use_service<StartGate>(ex.context()).wait(ex, std::move(handler), false);
}

}  // namespace korvo
