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

  void wait(const LoopExecutor& ex, net::any_completion_handler<void()> handler) {
    waiting_.push_back(std::move(handler));
    postPump(ex);
  }

 private:
  void postPump(const LoopExecutor& ex) {
    if (pumpPosted_) return;
    pumpPosted_ = true;
    net::post(ex, [this, ex] { pump(ex); });
  }

  // A new turn: hands its starts to the first waiters. Each resumes here and
  // runs until it has started its command and suspends again.
  void pump(const LoopExecutor& ex) {
    pumpPosted_ = false;
    used_ = 0;
    while (!waiting_.empty() && used_ < kStartsPerTurn) {
      net::any_completion_handler<void()> next = std::move(waiting_.front());
      waiting_.pop_front();
      ++used_;
      std::move(next)();
    }
    if (used_ > 0) postPump(ex);
  }

  void shutdown() override { waiting_.clear(); }

  std::deque<net::any_completion_handler<void()>> waiting_;
  int used_ = 0;
  bool pumpPosted_ = false;
};

}  // namespace

bool tryTakeStartTurn(const LoopExecutor& ex) { return net::use_service<StartGate>(ex.context()).tryTake(ex); }

void waitForStartTurn(const LoopExecutor& ex, net::any_completion_handler<void()> handler) {
  net::use_service<StartGate>(ex.context()).wait(ex, std::move(handler));
}

}  // namespace korvo
