// The daemon's log: one line per call on standard error, each written whole
// in a single write so lines from different tasks never mix.
#pragma once

#include <cstddef>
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

// Text that came from outside (a client, a users file, a configuration value)
// as a log line may carry it: its first 256 bytes, cut where a UTF-8 character
// begins and then marked "...", with control bytes written as \xNN, so one
// line stays one bounded line whatever was sent.
inline constexpr std::size_t kMaxLoggedText = 256;
std::string loggedText(std::string_view outside);

// Builds the log line (without writing it); exposed for tests.
std::string formatLogLine(std::string_view message);

}  // namespace korvo
