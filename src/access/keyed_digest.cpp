// SipHash through OpenSSL's EVP_MAC interface: the key is given to the MAC
// once, and each value re-initialises the same context with it.
#include "access/keyed_digest.hpp"

#include <utility>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace korvo {

struct KeyedDigest::Mac {
  EVP_MAC* mac = nullptr;
  EVP_MAC_CTX* ctx = nullptr;
  ~Mac() {
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
  }
};

KeyedDigest::KeyedDigest() {
  Key key;
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) == 1) setUp(key);
  OPENSSL_cleanse(key.data(), key.size());
}

KeyedDigest::KeyedDigest(const Key& key) { setUp(key); }

KeyedDigest::~KeyedDigest() = default;

void KeyedDigest::setUp(const Key& key) {
  auto m = std::make_unique<Mac>();
  m->mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  m->ctx = m->mac ? EVP_MAC_CTX_new(m->mac) : nullptr;
  std::size_t tagSize = sizeof(Tag);
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &tagSize), OSSL_PARAM_construct_end()};
  if (m->ctx && EVP_MAC_CTX_set_params(m->ctx, params) && EVP_MAC_init(m->ctx, key.data(), key.size(), nullptr))
    mac_ = std::move(m);
}

std::optional<KeyedDigest::Tag> KeyedDigest::operator()(std::string_view data) const {
  if (!mac_) return std::nullopt;
  Tag d{};
  std::size_t len = 0;
  // Without a key, init starts a new value under the key given at set-up.
  if (!EVP_MAC_init(mac_->ctx, nullptr, 0, nullptr) ||
      !EVP_MAC_update(mac_->ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size()) ||
      !EVP_MAC_final(mac_->ctx, d.data(), &len, d.size()) || len != d.size())
    return std::nullopt;
  return d;
}

}  // namespace korvo
