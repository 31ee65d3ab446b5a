// The push loop. It wakes at least once a second to see whether a status
// changed (the statistics move with every run's status), so a change is
// pushed within about a second once the floor allows it.
#include "push/pusher.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "cli/http_exchange.hpp"
#include "cli/tls_exchange.hpp"
#include "push/push_summary.hpp"
#include "util/log.hpp"

#ifndef KORVO_VERSION
#define KORVO_VERSION "unknown"
#endif

namespace korvo {

namespace net = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;

// What the receiver is told: a reply is not read past this.
constexpr std::size_t kReplyLimit = 64 * 1024;

std::string machineName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

using Statuses = std::vector<std::pair<CheckTable::Id, std::int32_t>>;

Statuses statusesOf(const CheckTable& table) {
  Statuses out;
  out.reserve(table.size());
  for (std::size_t i = 0; i < table.size(); ++i) out.emplace_back(table.idAt(i), table.read(i).Status);
  return out;
}

// The reason a push failed, or empty when the receiver took it.
std::string failureOf(const cli::Exchange& x) {
  if (x.failure != cli::Exchange::Failure::None) return x.error;
  if (x.reply.status < 200 || x.reply.status > 299) return "answered " + std::to_string(x.reply.status);
  return {};
}

class Pusher {
 public:
  Pusher(Daemon& daemon, PushPlan plan) : daemon_(daemon), plan_(std::move(plan)), host_(machineName()) {}

  net::awaitable<void> run() {
    auto ex = co_await net::this_coro::executor;
    net::steady_timer tick(ex);
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<std::int64_t> jitter(0, plan_.jitter.count());
    // The first push goes out at once: the receiver learns of the start.
    Clock::time_point due = Clock::now();
    Clock::time_point last = Clock::now() - plan_.floor;
    for (;;) {
      const Statuses now = statusesOf(daemon_.configArray);
      const bool changed = now != reported_;
      if (Clock::now() >= due || (changed && Clock::now() >= last + plan_.floor)) {
        // A change is reported by this push whether or not it succeeds.
        reported_ = now;
        co_await pushOnce();
        last = Clock::now();
        due = last + plan_.interval + std::chrono::milliseconds(jitter(random));
      }
      const auto wait = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()),
                                   std::chrono::milliseconds(10), std::chrono::milliseconds(
                                       std::min<std::int64_t>(1000, std::max<std::int64_t>(10, plan_.floor.count() / 4))));
      tick.expires_after(wait);
      co_await tick.async_wait(net::use_awaitable);
    }
  }

 private:
  net::awaitable<void> pushOnce() {
    const PushSummary summary = pushSummary(daemon_.configArray, host_, KORVO_VERSION);
    cli::HttpRequest req{"POST", plan_.targetFor(summary.worst), plan_.authorization, summary.body, plan_.headers,
                         kReplyLimit};
    // A push ends before the next one could be due.
    const auto limit = std::min<std::chrono::milliseconds>(cli::kRequestTimeLimit, plan_.interval);
    cli::Exchange x;
    if (!plan_.endpoint.tls) {
      x = co_await cli::plainExchangeOnLoop(plan_.endpoint, req, limit);
    } else if (std::string error; const cli::ClientModuleTable* table = cli::clientModuleTable(error)) {
      x = co_await table->tlsExchangeOnLoop(plan_.endpoint, req, limit);
    } else {
      x.failure = cli::Exchange::Failure::Configuration;
      x.error = error;
    }
    ++daemon_.stats.pushes;
    const std::string reason = failureOf(x);
    if (!reason.empty()) ++daemon_.stats.pushFailures;
    if (reason == lastReason_) co_return;
    // Once per change of reason: a receiver that stays down is not a line a push.
    if (reason.empty()) logLine("Push to " + plan_.receiver() + " works again");
    else logLine("Push to " + plan_.receiver() + " failed: " + reason);
    lastReason_ = reason;
  }

  Daemon& daemon_;
  const PushPlan plan_;
  const std::string host_;
  Statuses reported_;
  std::string lastReason_;
};

}  // namespace

void startPush(net::io_context& ioc, Daemon& daemon, PushPlan plan) {
  daemon.stats.pushing = true;
  auto pusher = std::make_shared<Pusher>(daemon, std::move(plan));
  net::co_spawn(ioc, [pusher]() -> net::awaitable<void> { co_await pusher->run(); },
                [](std::exception_ptr e) { logException("Push ended: ", e); });
}

}  // namespace korvo
