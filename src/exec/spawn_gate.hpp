// The start gate of commands, one per event loop. It does three things:
//
// It spreads starts over turns of the loop. Each start costs the loop a clone
// (and, where commands start through posix_spawn, a wait until the new process
// has replaced itself with the shell), and when a thousand checks fall due in
// one pass that adds up on a busy machine: the status service would not
// answer until all were started. Through the gate a few commands start per
// turn, and the loop serves everything else that is ready between two turns.
//
// It keeps a pass from flooding the machine. A command's start returns before
// the new process has become the shell, and the loop could start hundreds of
// shells before the first of them got a CPU; they would all compete at once,
// and everything else on the host (the status service too) would wait behind
// them. So only a few children may be on their way to the shell at a time:
// when the CPUs are busy, children take longer to get there, and the starts
// slow down with them.
//
// It bounds the commands running at once by the commands' share of the
// descriptor budget (core/descriptor_budget.hpp), so that a large batch under
// the usual limit of 1024 open files waits for running commands to end
// instead of failing to start for lack of a descriptor.
#pragma once

#include <cstddef>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/check_stats.hpp"

namespace korvo {

using LoopExecutor = boost::asio::io_context::executor_type;

// Commands started in one turn of the loop before the next start waits for
// the loop's next turn.
inline constexpr int kStartsPerTurn = 1;

// The most starts a command waits behind before it looks at its output.
inline constexpr std::size_t kBehindStarts = 32;

// Children that may be on their way to the shell at once, and how soon a
// start held back for them looks again. Fewer children at once keep the host
// more responsive during a large pass; each wait costs the loop a wake-up.
// Together they allow up to 2,000 starts a second, more than a small machine
// can run plugins (a shell plugin costs a few milliseconds of CPU).
inline constexpr std::size_t kStartingAtOnce = 4;
inline constexpr std::chrono::microseconds kStartingRecheck{2000};

// Made with its loop by whoever owns the loop (installStartGate) and gone
// with it; loop thread only. A turn ends when the gate's posted pump runs: by
// then the loop has polled for I/O and queued what was ready, and that runs
// before the pump's next turn.
class StartGate : public boost::asio::execution_context::service {
 public:
  using key_type = StartGate;
  static inline boost::asio::execution_context::id id;
  using Handler = boost::asio::any_completion_handler<void()>;

  // At most `commandLimit` commands (at least 1) hold a start at once; the
  // commands running and waiting are counted in `stats`, which outlives the
  // loop.
  StartGate(boost::asio::execution_context& ctx, std::size_t commandLimit, DaemonStats& stats);

  // True when a command may start now: the turn has starts left, the running
  // commands are under their limit, few children are on their way to the
  // shell and nobody is waiting. The start is then
  // counted; the caller holds a StartSlot for as long as the command runs.
  bool tryTake();

  // Queues `handler`; it is called, in the order of queueing, in a later turn
  // in which a start is left for it, and its start is counted as for tryTake.
  void waitForStart(Handler handler);

  // Queues `handler` behind the starts waiting now, at most kBehindStarts of
  // them; it costs no start. A command just started waits here before it
  // looks at its output: when a large batch is being started, its plugin has
  // most likely ended by then. The bound keeps the wait short against the
  // command's time limit, and the descriptors held by finished commands few.
  // When the starts wait only for running commands to end, it goes at once.
  void waitBehind(Handler handler);

  // Where the gate learns how many children are on their way to the shell;
  // childrenStarting() unless a test says otherwise.
  void setStartingProbe(std::size_t (*probe)()) { startingNow_ = probe; }

  template <typename Token>
  auto asyncWaitForStart(Token&& token) {
    return boost::asio::async_initiate<Token, void()>([this](auto h) { waitForStart(std::move(h)); }, token);
  }
  template <typename Token>
  auto asyncWaitBehind(Token&& token) {
    return boost::asio::async_initiate<Token, void()>([this](auto h) { waitBehind(std::move(h)); }, token);
  }

 private:
  friend class StartSlot;
  void release();
  bool startAllowed() const;
  void recheckLater();
  void grant();
  void postPump();
  void pump();
  void shutdown() override;

  struct Behind {
    Handler handler;
    std::uint64_t after;  // runs once this many starts have been granted
  };
  const std::size_t limit_;
  DaemonStats& stats_;
  std::size_t (*startingNow_)();
  std::deque<Handler> starts_;
  std::deque<Behind> behind_;
  std::uint64_t granted_ = 0;  // starts granted, ever
  std::size_t running_ = 0;    // granted starts whose slot is still held
  int used_ = 0;               // starts granted in this turn
  bool pumpPosted_ = false;
  std::optional<boost::asio::steady_timer> recheck_;
  bool recheckArmed_ = false;
  bool shutDown_ = false;
};

// Makes the start gate of the loop `ioc`, before the first command runs on it.
StartGate& installStartGate(boost::asio::io_context& ioc, std::size_t commandLimit, DaemonStats& stats);

// One granted start, from the grant until the command has ended and its
// descriptors are closed; its end lets the next waiting start go.
class StartSlot {
 public:
  explicit StartSlot(StartGate& gate) : gate_(gate) {}
  ~StartSlot() { gate_.release(); }
  StartSlot(const StartSlot&) = delete;
  StartSlot& operator=(const StartSlot&) = delete;

 private:
  StartGate& gate_;
};

}  // namespace korvo
