// The outbound push: a coroutine on the loop that POSTs the summary to the
// plan's receiver each interval (plus a random part up to the jitter) and
// soon after any check's status changes, at most once per floor. Each push
// is bounded in time and never retried before the next one is due: the
// receiver's own timeout is what alerts.
#pragma once

#include <boost/asio.hpp>

#include "core/daemon.hpp"
#include "push/push_target.hpp"

namespace korvo {

// Starts the push for the life of the loop. The plain exchange runs in the
// binary; an https:// receiver opens the TLS and users module on its first push.
void startPush(boost::asio::io_context& ioc, Daemon& daemon, PushPlan plan);

}  // namespace korvo
