// The keyed digest that remembered credentials are stored as: SipHash-2-4 with
// a 128-bit tag under a random key made at start-up, so a value that verified
// can be recognised again without its cleartext being kept.
//
// SipHash is computed here in a few dozen lines because OpenSSL's EVP_MAC
// interface spends about 700 instructions per call on dispatch and parameter
// handling around a 300-instruction hash, which made a remembered credential
// add about 10% to a small request. OpenSSL's SipHash stays as the fallback:
// every digest made here is checked against it once at start-up, and any
// disagreement switches to it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace korvo {

class KeyedDigest {
 public:
  using Tag = std::array<unsigned char, 16>;
  using Key = std::array<unsigned char, 16>;
  enum class Kind {
    Inline,   // the SipHash-2-4 below
    OpenSsl,  // EVP_MAC "SIPHASH" with a 16-byte tag
  };

  // A fresh random key from the system. `Inline` is checked against OpenSSL's
  // SipHash on a probe (where OpenSSL offers it), and gives way to it on any
  // disagreement.
  explicit KeyedDigest(Kind preferred = Kind::Inline);
  KeyedDigest(Kind kind, const Key& key);
  ~KeyedDigest();
  KeyedDigest(const KeyedDigest&) = delete;
  KeyedDigest& operator=(const KeyedDigest&) = delete;

  // nullopt when there is no digest to be had: no random key could be made, or
  // OpenSSL cannot compute it. Nothing is then remembered.
  std::optional<Tag> operator()(std::string_view data) const;
  Kind kind() const { return kind_; }

 private:
  struct OpenSslState;
  void setUp(Kind kind);
  Tag sipHash(std::string_view data) const;
  std::optional<Tag> openSsl(std::string_view data) const;

  Kind kind_;
  bool keyed_ = false;
  Key key_{};
  std::uint64_t k0_ = 0;
  std::uint64_t k1_ = 0;
  std::unique_ptr<OpenSslState> ssl_;
};

}  // namespace korvo
