// Content negotiation for compressed replies: whether a request's
// Accept-Encoding field lets the metrics go out gzipped. Pure.
#pragma once

#include <string_view>

namespace korvo {

// Whether an Accept-Encoding field value accepts gzip ("gzip" or "x-gzip"
// without q=0).
bool acceptsGzip(std::string_view acceptEncoding);

}  // namespace korvo
