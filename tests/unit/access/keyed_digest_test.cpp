#include "access/keyed_digest.hpp"

#include <random>
#include <string>

#include <gtest/gtest.h>

namespace korvo {
namespace {

using Kind = KeyedDigest::Kind;

std::string hex(const KeyedDigest::Tag& t) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : t) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

KeyedDigest::Key countingKey() {
  KeyedDigest::Key k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<unsigned char>(i);
  return k;
}

std::string counting(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<char>(i);
  return s;
}

// The reference design's 128-bit test vectors: key 00..0f, message 00..n-1.
TEST(KeyedDigest, BothKindsGiveTheReferenceVectors) {
  for (Kind kind : {Kind::Inline, Kind::OpenSsl}) {
    KeyedDigest d(kind, countingKey());
    ASSERT_EQ(d.kind(), kind);
    EXPECT_EQ(hex(*d(counting(0))), "a3817f04ba25a8e66df67214c7550293");
    EXPECT_EQ(hex(*d(counting(15))), "5493e99933b0a8117e08ec0f97cfc3d9");
  }
}

// Every length around the 8-byte blocks and every byte value, under random keys.
TEST(KeyedDigest, InlineAgreesWithOpenSslOnAnyInput) {
  std::mt19937 rng(20261216);
  for (int round = 0; round < 8; ++round) {
    KeyedDigest::Key key;
    for (auto& b : key) b = static_cast<unsigned char>(rng());
    KeyedDigest inlineDigest(Kind::Inline, key);
    KeyedDigest openSsl(Kind::OpenSsl, key);
    for (std::size_t n = 0; n <= 130; ++n) {
      std::string data(n, '\0');
      for (char& c : data) c = static_cast<char>(rng());
      ASSERT_EQ(inlineDigest(data), openSsl(data)) << "length " << n;
    }
  }
}

TEST(KeyedDigest, AFreshKeyPerInstanceAndTheInlineKindByDefault) {
  KeyedDigest a;
  KeyedDigest b;
  EXPECT_EQ(a.kind(), Kind::Inline);
  EXPECT_NE(a("Basic YWxpY2U6cGFzcyB3b3Jk"), b("Basic YWxpY2U6cGFzcyB3b3Jk"));
  EXPECT_EQ(a("Basic YWxpY2U6cGFzcyB3b3Jk"), a("Basic YWxpY2U6cGFzcyB3b3Jk"));
  EXPECT_NE(a("Basic YWxpY2U6cGFzcyB3b3Jk"), a("Basic YWxpY2U6cGFzcyB3b3JK"));
}

}  // namespace
}  // namespace korvo
