// The daemon's log: one line per call on standard error, each written whole
// in a single write so lines from different tasks never mix.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace korvo {

// Writes "YYYY/MM/DD HH:MM:SS " (local time), the message and a line feed.
void logLine(std::string_view message);

// Logs "description: error" when an error is present; does nothing otherwise.
void logErr(std::string_view description, const std::optional<std::string>& error);

// The completion handler of every detached coroutine: logs "what" and the
// exception's text when the coroutine ended by an exception; nothing otherwise.
void logException(std::string_view what, std::exception_ptr e);

// Builds the log line (without writing it); exposed for tests.
std::string formatLogLine(std::string_view message);

}  // namespace korvo
