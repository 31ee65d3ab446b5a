// Delivery through the outbox: a notifier run that failed is kept and tried again on a growing
// wait, a later change of the same check and notifier waits behind it, and every notification
// not sent now is logged once and counted.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "core/daemon.hpp"
#include "exec/command_runner.hpp"

namespace korvo {

// What became of one notification that went through the outbox.
enum class DeliveryEvent {
  Retrying,   // failed, or waits behind one that failed: kept to be tried again
  Delivered,  // a later try succeeded
  Failed,     // a later try failed; it stays for the next one
  GivenUp,    // its retry period passed
  Dropped,    // the outbox was full and it was the oldest
};

// The one place every outcome of a kept notification passes: it logs what is logged and
// counts what is counted. Whatever else wants to know of deliveries (a check's history) is
// told here.
void noteDelivery(Daemon& daemon, const OutboxEntry& entry, DeliveryEvent event, const std::string& notifiersDir);

// Keeps a notification that was tried and failed (`tried`) or that waits behind an earlier one,
// then saves the outbox.
void keepForLater(Daemon& daemon, OutboxEntry entry, bool tried, const std::string& notifiersDir);

// Scheduler step, with the outbox on: gives up what is past its retry period, then starts one
// pass over the entries due now, unless one still runs.
void startDueDeliveries(const boost::asio::any_io_executor& ex, Daemon& daemon, CommandContext commands,
                        std::int64_t nowMs);

// The wall clock in milliseconds.
std::int64_t wallMs();

}  // namespace korvo
