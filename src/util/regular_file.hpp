// Reading a whole input file (a check definition, the state file) without ever blocking on it or
// reading without end: only a regular file is read, and only up to a size bound. A FIFO, a device
// or a socket at the path is refused before anything waits on it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace korvo {

struct FileReadError {
  std::string text;           // "open PATH: ...", "read PATH: ..."
  bool firstRead = false;     // the first read failed (a directory opens fine and fails there)
};

// Reads the whole file at `path` into `out`. Errors in the daemon's form: what the system says
// for a missing or unreadable file and for a directory ("read PATH: is a directory"), else
// "open PATH: not a regular file" or "read PATH: file too large" (over `maxBytes`, which must
// be below SIZE_MAX).
std::optional<FileReadError> readRegularFile(const std::string& path, std::size_t maxBytes,
                                             std::string& out);

}  // namespace korvo
