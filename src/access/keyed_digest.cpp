#include "access/keyed_digest.hpp"

#include <bit>
#include <cstring>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace korvo {

namespace {

std::uint64_t load64(const unsigned char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

void store64(unsigned char* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  void compress(std::uint64_t m) {
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
  std::uint64_t finish() {
    round();
    round();
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
  }
};

}  // namespace

struct KeyedDigest::OpenSslState {
  EVP_MAC* mac = nullptr;
  EVP_MAC_CTX* ctx = nullptr;
  ~OpenSslState() {
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
  }
};

KeyedDigest::KeyedDigest(Kind preferred) : kind_(preferred) {
  keyed_ = RAND_bytes(key_.data(), static_cast<int>(key_.size())) == 1;
  setUp(preferred);
}

KeyedDigest::KeyedDigest(Kind kind, const Key& key) : kind_(kind), keyed_(true), key_(key) { setUp(kind); }

KeyedDigest::~KeyedDigest() {
  OPENSSL_cleanse(key_.data(), key_.size());
  OPENSSL_cleanse(&k0_, sizeof k0_);
  OPENSSL_cleanse(&k1_, sizeof k1_);
}

void KeyedDigest::setUp(Kind kind) {
  k0_ = load64(key_.data());
  k1_ = load64(key_.data() + 8);
  auto ssl = std::make_unique<OpenSslState>();
  ssl->mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  ssl->ctx = ssl->mac ? EVP_MAC_CTX_new(ssl->mac) : nullptr;
  std::size_t tagSize = sizeof(Tag);
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &tagSize), OSSL_PARAM_construct_end()};
  if (!ssl->ctx || !EVP_MAC_CTX_set_params(ssl->ctx, params) ||
      !EVP_MAC_init(ssl->ctx, key_.data(), key_.size(), nullptr)) {
    EVP_MAC_CTX_free(ssl->ctx);
    ssl->ctx = nullptr;
  }
  ssl_ = std::move(ssl);
  kind_ = kind;
  if (kind == Kind::Inline && ssl_->ctx) {
    // Checked against OpenSSL on a probe of every length a block boundary can
    // matter for; on any disagreement OpenSSL's is used.
    unsigned char probe[40];
    if (RAND_bytes(probe, sizeof probe) != 1) std::memset(probe, 0x5a, sizeof probe);
    for (std::size_t n = 0; n <= sizeof probe; ++n) {
      const std::string_view data(reinterpret_cast<const char*>(probe), n);
      const std::optional<Tag> reference = openSsl(data);
      if (reference && *reference != sipHash(data)) {
        kind_ = Kind::OpenSsl;
        break;
      }
    }
  }
}

std::optional<KeyedDigest::Tag> KeyedDigest::operator()(std::string_view data) const {
  if (!keyed_) return std::nullopt;
  if (kind_ == Kind::Inline) return sipHash(data);
  return openSsl(data);
}

// SipHash-2-4 with the 128-bit output of the reference design (Aumasson and
// Bernstein): 8-byte little-endian blocks, two rounds each, four to finish.
KeyedDigest::Tag KeyedDigest::sipHash(std::string_view data) const {
  SipState s{k0_ ^ 0x736f6d6570736575ULL, k1_ ^ 0x646f72616e646f6dULL ^ 0xee, k0_ ^ 0x6c7967656e657261ULL,
             k1_ ^ 0x7465646279746573ULL};
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t n = data.size();
  const std::size_t whole = n & ~std::size_t{7};
  for (std::size_t i = 0; i < whole; i += 8) s.compress(load64(p + i));
  unsigned char tail[8] = {};
  if (n > whole) std::memcpy(tail, p + whole, n - whole);
  tail[7] = static_cast<unsigned char>(n);
  s.compress(load64(tail));
  Tag tag;
  s.v2 ^= 0xee;
  store64(tag.data(), s.finish());
  s.v1 ^= 0xdd;
  store64(tag.data() + 8, s.finish());
  return tag;
}

std::optional<KeyedDigest::Tag> KeyedDigest::openSsl(std::string_view data) const {
  Tag d{};
  std::size_t len = 0;
  EVP_MAC_CTX* ctx = ssl_->ctx;
  if (!ctx || !EVP_MAC_init(ctx, nullptr, 0, nullptr) ||
      !EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size()) ||
      !EVP_MAC_final(ctx, d.data(), &len, d.size()) || len != d.size())
    return std::nullopt;
  return d;
}

}  // namespace korvo
