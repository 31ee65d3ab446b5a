// Accept-Encoding: which field values let a reply go out gzipped.
#include "status/accept_encoding.hpp"

#include <gtest/gtest.h>

namespace korvo {
namespace {

TEST(AcceptEncoding, GzipUnlessWeightedZero) {
  const struct {
    const char* value;
    bool gzip;
  } cases[] = {
      {"gzip", true},          {"GZip", true},      {"x-gzip", true},           {"deflate, gzip;q=0.5", true},
      {"br ,  gzip ; q=1", true}, {"", false},      {"identity", false},        {"gzip;q=0", false},
      {"gzip; q=0.000", false}, {"gzipper", false}, {"deflate, br", false},
  };
  for (const auto& c : cases) EXPECT_EQ(acceptsGzip(c.value), c.gzip) << c.value;
}

}  // namespace
}  // namespace korvo
