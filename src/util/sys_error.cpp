// Turns errno values into the lower-case texts the log and replies carry.
#include "util/sys_error.hpp"

#include <cctype>
#include <cstring>

namespace korvo {

std::string sysErrorText(int err) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  std::string text = ::strerror_r(err, buf, sizeof buf);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string opError(std::string_view op, std::string_view path, int err) {
  std::string out;
  out.append(op).append(" ").append(path).append(": ").append(sysErrorText(err));
  return out;
}

}  // namespace korvo
