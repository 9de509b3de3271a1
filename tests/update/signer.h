// An Ed25519 key pair made for one test, and manifests signed with it the
// way the release owner signs them.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/crypto.h"
#include "update/manifest.h"

namespace mq::update::test {

class Signer {
 public:
  Signer() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free) {
    if (!key_) throw std::runtime_error("ed25519 keygen failed");
    unsigned char pub[32];
    size_t len = sizeof pub;
    EVP_PKEY_get_raw_public_key(key_.get(), pub, &len);
    public_key_.assign(reinterpret_cast<const char*>(pub), len);
  }

  // 32 raw bytes, and the form of the build setting.
  const std::string& public_key() const { return public_key_; }
  std::string public_key_text() const { return crypto::base64url_encode(public_key_); }

  // 64 raw bytes.
  std::string sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get());
    unsigned char sig[64];
    size_t len = sizeof sig;
    EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    return std::string(reinterpret_cast<const char*>(sig), len);
  }

  // Fills sig (and psig when there are platforms).
  Manifest signed_manifest(Manifest m) const {
    m.sig = crypto::base64url_encode(sign(m.canonical()));
    if (!m.platforms.empty()) m.psig = crypto::base64url_encode(sign(m.PlatformsCanonical()));
    return m;
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
  std::string public_key_;
};

}  // namespace mq::update::test
