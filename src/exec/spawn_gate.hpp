// The start gate of commands, one per event loop. It does two things:
//
// It spreads starts over turns of the loop. Starting a command blocks the
// loop until the new process has replaced itself with the shell, and when a
// thousand checks fall due in one pass that is a long time on a busy machine:
// the status service would not answer until all were started. Through the
// gate a few commands start per turn, and the loop serves everything else
// that is ready between two turns.
//
// It bounds the commands running at once by the descriptors they need (two
// pipes and a pidfd each), so that a large batch under the usual limit of
// 1024 open files waits for running commands to end instead of failing to
// start for lack of a descriptor.
#pragma once

#include <cstddef>
#include <cstdint>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/io_context.hpp>

namespace korvo {

using LoopExecutor = boost::asio::io_context::executor_type;

// Commands started in one turn of the loop before the next start waits for
// the loop's next turn.
inline constexpr int kStartsPerTurn = 1;

// The most starts a command waits behind before it looks at its output.
inline constexpr std::uint64_t kBehindStarts = 32;

// Descriptors set aside for everything else (the log, the listener, HTTP
// connections, the state file) and descriptors counted per running command.
inline constexpr std::size_t kReservedDescriptors = 256;
inline constexpr std::size_t kDescriptorsPerCommand = 3;

// How many commands may run at once under the soft RLIMIT_NOFILE of the
// moment (at least 1). Each loop's gate reads it when it is made.
std::size_t runningCommandLimit();

// True when a command may start now: the turn has starts left, the running
// commands are under their limit and nobody is waiting. The start is then
// counted; the caller holds a StartSlot for as long as the command runs.
bool tryTakeStartTurn(const LoopExecutor& ex);

// Queues `handler`; it is called, in the order of queueing, in a later turn
// in which a start is left for it, and its start is counted as for
// tryTakeStartTurn.
void waitForStartTurn(const LoopExecutor& ex, boost::asio::any_completion_handler<void()> handler);

// Queues `handler` behind the starts waiting now, at most kBehindStarts of
// them; it costs no start. A command just started waits here before it looks
// at its output: when a large batch is being started, its plugin has most
// likely ended by then. The bound keeps the wait short against the command's
// time limit, and the descriptors held by finished commands few. When the
// starts wait only for running commands to end, it goes at once.
void waitBehindStarts(const LoopExecutor& ex, boost::asio::any_completion_handler<void()> handler);

// One granted start, from the grant until the command has ended and its
// descriptors are closed; its end lets the next waiting start go.
class StartSlot {
 public:
  explicit StartSlot(const LoopExecutor& ex);
  ~StartSlot();
  StartSlot(const StartSlot&) = delete;
  StartSlot& operator=(const StartSlot&) = delete;

 private:
  LoopExecutor ex_;
};

}  // namespace korvo
