// Error texts in the daemon's form: "open PATH: no such file or directory".
#pragma once

#include <string>
#include <string_view>

namespace korvo {

// The system's description of errno value `err`, with a lower-case first letter.
std::string sysErrorText(int err);

// "OP PATH: description", e.g. opError("open", "/x", ENOENT).
std::string opError(std::string_view op, std::string_view path, int err);

}  // namespace korvo
