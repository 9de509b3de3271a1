/*
 * Loads private keys with OpenSSL and makes the SHA-256 signatures of JSON Web Tokens.
 * FirstPemBlock turns PEM text into DER bytes, ParsePKCS8 or ParsePKCS1 turns those into a Key,
 * and the text from SigningInput then goes to SignES256 or SignRS256. IsEC and IsRSA tell which of
 * the two fits a key.
 */
#include "push/signing.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <optional>

#include "core/crypto.h"

namespace mq::push {

namespace {

// Takes the oldest queued error and clears the rest, so that a later failure on this thread does
// not report a stale one.
std::string ssl_error() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

Key wrap(EVP_PKEY* k) { return Key(k, EVP_PKEY_free); }

Result<std::string> sign(const Key& k, std::string_view input) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, k.get()) != 1) return fail(ssl_error());
  // The first call, without a buffer, gives the largest possible size; the second signs and sets
  // the real one. A DER signature from a P-256 key may take 72 bytes at most and often comes out
  // at 70 or 71, hence the final resize.
  size_t len = 0;
  auto data = reinterpret_cast<const unsigned char*>(input.data());
  if (EVP_DigestSign(ctx.get(), nullptr, &len, data, input.size()) != 1) return fail(ssl_error());
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, data, input.size()) != 1)
    return fail(ssl_error());
  sig.resize(len);
  return sig;
}

}  // namespace

std::optional<PemBlock> FirstPemBlock(std::string_view text) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())),
                                                 BIO_free);
  if (!bio) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    // Finding no block is an ordinary answer here, so its error must not linger in the queue.
    ERR_clear_error();
    return std::nullopt;
  }
  // The length is passed explicitly because DER may contain zero bytes. OpenSSL allocated all
  // three buffers, and they are freed once copied.
  PemBlock b{name, std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len))};
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return b;
}

Result<Key> ParsePKCS8(std::string_view der) {
  // The d2i functions advance the pointer they are given, so they get a local one.
  auto p = reinterpret_cast<const unsigned char*>(der.data());
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  if (!info) return fail(ssl_error());
  EVP_PKEY* k = EVP_PKCS82PKEY(info);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (!k) return fail(ssl_error());
  return wrap(k);
}

Result<Key> ParsePKCS1(std::string_view der) {
  auto p = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* k = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
  if (!k) return fail(ssl_error());
  return wrap(k);
}

bool IsEC(const Key& k) { return k && EVP_PKEY_base_id(k.get()) == EVP_PKEY_EC; }
bool IsRSA(const Key& k) { return k && EVP_PKEY_base_id(k.get()) == EVP_PKEY_RSA; }

// OpenSSL returns ECDSA signatures as a DER pair, while ES256 wants r and s as 32 big-endian bytes
// each, 64 in all.
Result<std::string> SignES256(const Key& k, std::string_view input) {
  auto der = sign(k, input);
  if (!der) return der;
  auto p = reinterpret_cast<const unsigned char*>(der->data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der->size()));
  if (!sig) return fail(ssl_error());
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(sig, &r, &s);
  std::string out(64, '\0');
  // Shorter numbers are padded with leading zeros: a 31-byte r gets one. A larger number, as a
  // P-384 key gives, makes the call fail.
  bool okr = BN_bn2binpad(r, reinterpret_cast<unsigned char*>(out.data()), 32) == 32;
  bool oks = BN_bn2binpad(s, reinterpret_cast<unsigned char*>(out.data()) + 32, 32) == 32;
  // r and s belong to sig, so it is freed only after both are copied out.
  ECDSA_SIG_free(sig);
  if (!okr || !oks) return fail("signature does not fit 64 bytes");
  return out;
}

// For an RSA key the default padding is PKCS #1 v1.5, which is what RS256 asks for, so the bytes
// need no conversion.
Result<std::string> SignRS256(const Key& k, std::string_view input) { return sign(k, input); }

std::string SigningInput(std::string_view header_json, std::string_view claims_json) {
  return crypto::base64url_encode(header_json) + "." + crypto::base64url_encode(claims_json);
}

}  // namespace mq::push
