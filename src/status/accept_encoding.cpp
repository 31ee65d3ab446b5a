// Reading Accept-Encoding for gzip: the codings in the list, each with an
// optional weight, where only a weight of zero refuses.
#include "status/accept_encoding.hpp"

#include <boost/beast/core/string.hpp>

namespace korvo {

bool acceptsGzip(std::string_view value) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    const std::size_t semi = item.find(';');
    const std::string_view coding = trim(item.substr(0, semi));
    if (!boost::beast::iequals(coding, "gzip") && !boost::beast::iequals(coding, "x-gzip")) continue;
    if (semi == std::string_view::npos) return true;
    // "q=0", "q=0.", "q=0.000": refused; any other weight accepts.
    const std::string_view param = trim(item.substr(semi + 1));
    if (param.size() < 2 || !boost::beast::iequals(param.substr(0, 2), "q=")) return true;
    const std::string_view q = param.substr(2);
    return q.find_first_not_of("0.") != std::string_view::npos || q.empty();
  }
  return false;
}

}  // namespace korvo
