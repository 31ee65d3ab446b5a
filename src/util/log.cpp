// Log lines to standard error; never throws, never blocks on anything but the write.
#include "util/log.hpp"

#include <cerrno>
#include <ctime>
#include <unistd.h>

#include "util/hex.hpp"

namespace korvo {

namespace {

// The stamp changes once a second at most, and a busy second logs a line per
// check run: it is formatted again only when the second has changed.
struct Stamp {
  std::time_t second = -1;
  char text[32] = {};
  std::size_t size = 0;
};

std::string_view stampFor(std::time_t now) {
  // A cache of text, not state of the daemon; one per thread, so a line logged from another
  // thread never reads a stamp half written.
  thread_local Stamp stamp;
  if (now != stamp.second) {
    std::tm local{};
    localtime_r(&now, &local);
    stamp.size = std::strftime(stamp.text, sizeof stamp.text, "%Y/%m/%d %H:%M:%S ", &local);
    stamp.second = now;
  }
  return {stamp.text, stamp.size};
}

}  // namespace

std::string loggedText(std::string_view outside) {
  std::string_view kept = outside.substr(0, kMaxLoggedText);
  const bool cut = kept.size() < outside.size();
  // A continuation byte (10xxxxxx) would start the next character: step back to its lead.
  if (cut) {
    std::size_t end = kept.size();
    while (end > 0 && end > kept.size() - 3 && (static_cast<unsigned char>(outside[end]) & 0xC0) == 0x80) --end;
    kept = kept.substr(0, end);
  }
  std::string out;
  out.reserve(kept.size() + 3);
  for (char c : kept) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) {
      out += "\\x";
      hex::append(out, b, 2);
    } else {
      out.push_back(c);
    }
  }
  if (cut) out += "...";
  return out;
}

std::string formatLogLine(std::string_view message) {
  const std::string_view stamp = stampFor(std::time(nullptr));
  std::string line;
  line.reserve(stamp.size() + message.size() + 1);
  line.append(stamp);
  line.append(message);
  line.push_back('\n');
  return line;
}

void logLine(std::string_view message) {
  const std::string line = formatLogLine(message);
  // One write per line; the loop only matters for a pipe that takes a long
  // line in parts, which never interleaves on our single thread.
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t w = ::write(STDERR_FILENO, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    left -= static_cast<std::size_t>(w);
  }
}

void logErr(std::string_view description, const std::optional<std::string>& error) {
  if (!error) return;
  std::string msg;
  msg.reserve(description.size() + 2 + error->size());
  msg.append(description).append(": ").append(*error);
  logLine(msg);
}

void logException(std::string_view what, std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    logLine(std::string(what) + ex.what());
  } catch (...) {
    logLine(std::string(what) + "unknown exception");
  }
}

}  // namespace korvo
