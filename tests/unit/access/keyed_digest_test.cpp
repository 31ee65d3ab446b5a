// The digest remembered credentials are kept as: SipHash-2-4 with a 128-bit
// tag under the key given, one context reused value after value, and a key
// of its own for every digest made without one.
#include "access/keyed_digest.hpp"

#include <string>

#include <gtest/gtest.h>

namespace korvo {
namespace {

std::string hex(const KeyedDigest::Tag& t) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : t) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

std::string counting(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<char>(i);
  return s;
}

// The reference design's 128-bit test vectors: key 00..0f, message 00..n-1.
// Asked one after another, so a context that is not started afresh for each
// value (an OpenSSL whose init without a key keeps the last state) shows.
TEST(KeyedDigest, GivesTheReferenceVectorsValueAfterValue) {
  KeyedDigest::Key key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i);
  KeyedDigest d(key);
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(d(counting(0)).has_value());
    EXPECT_EQ(hex(*d(counting(0))), "a3817f04ba25a8e66df67214c7550293");
    EXPECT_EQ(hex(*d(counting(15))), "5493e99933b0a8117e08ec0f97cfc3d9");
  }
}

TEST(KeyedDigest, AFreshKeyPerInstance) {
  KeyedDigest a;
  KeyedDigest b;
  ASSERT_TRUE(a("Basic YWxpY2U6cGFzcyB3b3Jk").has_value());
  EXPECT_NE(a("Basic YWxpY2U6cGFzcyB3b3Jk"), b("Basic YWxpY2U6cGFzcyB3b3Jk"));
  EXPECT_EQ(a("Basic YWxpY2U6cGFzcyB3b3Jk"), a("Basic YWxpY2U6cGFzcyB3b3Jk"));
  EXPECT_NE(a("Basic YWxpY2U6cGFzcyB3b3Jk"), a("Basic YWxpY2U6cGFzcyB3b3JK"));
}

}  // namespace
}  // namespace korvo
