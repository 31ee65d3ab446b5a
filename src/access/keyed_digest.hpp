// The keyed digest that remembered credentials are stored as: OpenSSL's
// SipHash-2-4 with a 128-bit tag under a random key made when the digest is,
// so a value that verified can be recognised again without its cleartext
// being kept. Loop thread only: the one MAC context is reused for every value.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string_view>

namespace korvo {

class KeyedDigest {
 public:
  using Tag = std::array<unsigned char, 16>;
  using Key = std::array<unsigned char, 16>;

  // A fresh random key from the system.
  KeyedDigest();
  explicit KeyedDigest(const Key& key);
  ~KeyedDigest();
  KeyedDigest(const KeyedDigest&) = delete;
  KeyedDigest& operator=(const KeyedDigest&) = delete;

  // nullopt when there is no digest to be had: no random key could be made, or
  // OpenSSL cannot compute it. Nothing is then remembered.
  std::optional<Tag> operator()(std::string_view data) const;

 private:
  struct Mac;
  void setUp(const Key& key);

  std::unique_ptr<Mac> mac_;  // none when no digest can be had
};

}  // namespace korvo
