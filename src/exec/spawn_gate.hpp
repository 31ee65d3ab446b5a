// Spreads the starting of commands over turns of the event loop. Starting a
// command blocks the loop until the new process has replaced itself with the
// shell, and when a thousand checks fall due in one pass that is a long time
// on a busy machine: the status service would not answer until all were
// started. Through the gate at most a few commands start per turn, and the
// loop serves everything else that is ready between two turns.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/io_context.hpp>

namespace korvo {

// Commands started in one turn of the loop before the next start waits for
// the loop's next turn.
inline constexpr int kStartsPerTurn = 1;

// True when a command may start now (the turn has starts left and nobody is
// waiting); the start is then counted. Otherwise the caller waits with
// `waitForStartTurn`. Loop thread only.
bool tryTakeStartTurn(const boost::asio::io_context::executor_type& ex);

// Queues `handler`; it is called, in the order of queueing, in a later turn
// in which a start is left for it, and its start is counted.
void waitForStartTurn(const boost::asio::io_context::executor_type& ex,
                      boost::asio::any_completion_handler<void()> handler);

// Queues `handler` behind every start waiting now; it costs no start. A
// command just started waits here before it looks at its output: when a
// large batch is being started, its plugin has most likely ended by then.
void waitBehindStarts(const boost::asio::io_context::executor_type& ex,
                      boost::asio::any_completion_handler<void()> handler);

}  // namespace korvo
