// The text of an Error, in the form the log and the replies carry.
#include "util/result.hpp"

#include "util/sys_error.hpp"

namespace korvo {

std::string Error::message() const {
  std::string description = errnum != 0 ? sysErrorText(errnum) : text;
  if (operation.empty()) return description;
  // As opError: the blank stays even for an empty path ("open : no such file or directory").
  std::string out = operation;
  out.append(" ").append(path).append(": ").append(description);
  return out;
}

}  // namespace korvo
