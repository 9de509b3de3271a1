/*
 * Wraps OpenSSL's digests, HMAC, scrypt and AES-256-GCM, and adds hand-written hex and base64
 * codecs, so that callers deal only in strings. Binary results travel as strings of raw bytes, and
 * the hex variants pass such a string through hex_encode. The four base64 functions share one
 * encoder and one decoder, which take the alphabet and the padding rule as arguments. Sealing and
 * opening mirror each other, but the nonce is not part of the sealed output, so the caller has to
 * keep it. Malformed text and failed decryption come back as a failed Result, while a failed
 * random source ends the process.
 */
#include "core/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

namespace mq::crypto {

void release_thread_state() { OPENSSL_thread_stop(); }

std::string random_bytes(size_t n) {
  std::string out(n, '\0');
  // For n of 0 the source is not asked and the result is empty. Any return other than 1 means the
  // buffer may still hold its zero fill, which must not go out as a key or nonce.
  if (n && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    std::fputs("crypto: random source failed\n", stderr);
    std::abort();
  }
  return out;
}

std::string random_hex(size_t n) { return hex_encode(random_bytes(n)); }

std::string sha256(std::string_view data) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), 32);
}

std::string sha256_hex(std::string_view data) { return hex_encode(sha256(data)); }

std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char md[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len);
  return std::string(reinterpret_cast<char*>(md), 32);
}

std::string hmac(std::string_view digest, std::string_view key, std::string_view data) {
  // The match is exact, so a lower-case "sha512" also ends up as SHA-256. The result is 32, 48 or
  // 64 bytes long depending on the digest, which is why len sets its size below.
  const EVP_MD* md = digest == "SHA384" ? EVP_sha384() : digest == "SHA512" ? EVP_sha512() : EVP_sha256();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string hex_encode(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The byte has to be unsigned: as a signed char, 0xAF would shift to a negative index. Here it
  // gives 10 and 15, so "af".
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

Result<std::string> hex_decode(std::string_view hex) {
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(hex.size() / 2);
  size_t i = 0;
  // Whole pairs are decoded first and a leftover digit is judged afterwards, so a bad character is
  // reported ahead of an odd length: "abz" names the z, while "abc" gets the odd-length error.
  for (; i + 1 < hex.size(); i += 2) {
    int h = val(hex[i]);
    if (h < 0) return fail(fmt::format("encoding/hex: invalid byte: U+{:04X}", static_cast<unsigned char>(hex[i])), ErrorKind::Invalid);
    int l = val(hex[i + 1]);
    if (l < 0) return fail(fmt::format("encoding/hex: invalid byte: U+{:04X}", static_cast<unsigned char>(hex[i + 1])), ErrorKind::Invalid);
    out.push_back(char(h * 16 + l));
  }
  if (hex.size() % 2 == 1) {
    if (val(hex.back()) < 0)
      return fail(fmt::format("encoding/hex: invalid byte: U+{:04X}", static_cast<unsigned char>(hex.back())), ErrorKind::Invalid);
    return fail("encoding/hex: odd length hex string", ErrorKind::Invalid);
  }
  return out;
}

namespace {
const char* kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char* kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Joins three bytes into a 24-bit number and cuts it into four 6-bit indexes, so "Man" becomes
// "TWFu". One or two bytes left at the end are filled up with zero bits: "M" gives "TQ" and "Ma"
// gives "TWE", followed by "==" or "=" when pad is set.
std::string b64enc(std::string_view in, const char* alpha, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  auto b = [&](size_t k) { return static_cast<unsigned char>(in[k]); };
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out.push_back(alpha[(v >> 18) & 63]);
    out.push_back(alpha[(v >> 12) & 63]);
    out.push_back(alpha[(v >> 6) & 63]);
    out.push_back(alpha[v & 63]);
  }
  size_t rest = in.size() - i;
  if (rest == 1) {
    uint32_t v = b(i) << 16;
    out.push_back(alpha[(v >> 18) & 63]);
    out.push_back(alpha[(v >> 12) & 63]);
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8);
    out.push_back(alpha[(v >> 18) & 63]);
    out.push_back(alpha[(v >> 12) & 63]);
    out.push_back(alpha[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

Result<std::string> b64dec(std::string_view in, const char* alpha, bool pad_required) {
  int map[256];
  for (int& m : map) m = -1;
  for (int k = 0; k < 64; ++k) map[static_cast<unsigned char>(alpha[k])] = k;
  size_t len = in.size();
  size_t pads = 0;
  // Strips two '=' at most. A third one stays in the data and is refused in the loop below,
  // because neither alphabet contains it.
  while (len > 0 && in[len - 1] == '=' && pads < 2) { --len; ++pads; }
  if (pad_required && (in.size() % 4 != 0)) return fail("illegal base64 data: bad length", ErrorKind::Invalid);
  // Optional padding must still be complete if present: "TQ" and "TQ==" pass, "TQ=" does not.
  if (!pad_required && pads && in.size() % 4 != 0) return fail("illegal base64 data: bad padding", ErrorKind::Invalid);
  // A single digit left over carries six bits, too few for a byte, so no encoder output has this
  // length.
  if (len % 4 == 1) return fail("illegal base64 data: bad length", ErrorKind::Invalid);
  std::string out;
  out.reserve(len * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t k = 0; k < len; ++k) {
    int v = map[static_cast<unsigned char>(in[k])];
    if (v < 0) return fail(fmt::format("illegal base64 data at input byte {}", k), ErrorKind::Invalid);
    // acc is not cleared between bytes. Old bits move up and out of the 32-bit value, and the mask
    // below picks the newest whole byte. For "TQ" the indexes 19 and 16 make 0x4D0; with 12 bits
    // held, shifting by 4 yields 0x4D, "M", and the last four bits are dropped.
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(char((acc >> bits) & 0xFF));
    }
  }
  return out;
}
}  // namespace

std::string base64_encode(std::string_view bytes) { return b64enc(bytes, kStd, true); }
std::string base64url_encode(std::string_view bytes) { return b64enc(bytes, kUrl, false); }
Result<std::string> base64_decode(std::string_view text) { return b64dec(text, kStd, true); }
Result<std::string> base64url_decode(std::string_view text) { return b64dec(text, kUrl, false); }

bool constant_time_equal(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads a.size() bytes from both sides, so the lengths must match first. This
  // early return depends on the lengths alone, not on the contents.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<std::string> scrypt(std::string_view password, std::string_view salt, uint64_t n, uint32_t r,
                           uint32_t p, size_t key_len) {
  std::string out(key_len, '\0');
  // The working memory scrypt needs, plus 1 MiB of slack. For n=32768, r=8, p=1 that is 128 * 8 *
  // 32771 = 33,557,504 bytes, just over the 32 MiB OpenSSL allows by default, so leaving the limit
  // at 0 would make such a call fail.
  uint64_t maxmem = 128ull * r * (n + p + 2) + (1u << 20);
  if (EVP_PBE_scrypt(password.data(), password.size(), reinterpret_cast<const unsigned char*>(salt.data()),
                     salt.size(), n, r, p, maxmem, reinterpret_cast<unsigned char*>(out.data()), key_len) != 1)
    return fail("scrypt: key derivation failed");
  return out;
}

namespace {
// Lets Ctx free the cipher context on every early return of the two functions below.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;
}  // namespace

// A nonce must not be used twice with the same key, since GCM then loses both secrecy and
// authenticity; choosing a new one is up to the caller. Empty plaintext is valid and gives the
// 16-byte tag alone.
Result<std::string> aes_gcm_seal(std::string_view key, std::string_view nonce, std::string_view plain) {
  if (key.size() != 32) return fail(fmt::format("crypto/aes: invalid key size {}", key.size()));
  if (nonce.empty()) return fail("cipher: the nonce can't have zero length");
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  std::string out(plain.size() + 16, '\0');
  auto u = [](std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  // The order matters: the cipher comes first, then the nonce length, and only then key and nonce,
  // because the nonce is read using the length set before it.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(nonce.size()), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, u(key), u(nonce)) != 1)
    return fail("cipher: init failed");
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (!plain.empty() && EVP_EncryptUpdate(ctx.get(), o, &len, u(plain), int(plain.size())) != 1)
    return fail("cipher: encrypt failed");
  int fin = 0;
  // GCM adds no bytes here, but the tag can be fetched only after this step.
  if (EVP_EncryptFinal_ex(ctx.get(), o + len, &fin) != 1) return fail("cipher: encrypt failed");
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, o + plain.size()) != 1)
    return fail("cipher: tag failed");
  return out;
}

Result<std::string> aes_gcm_open(std::string_view key, std::string_view nonce, std::string_view sealed) {
  if (key.size() != 32) return fail(fmt::format("crypto/aes: invalid key size {}", key.size()));
  if (nonce.empty()) return fail("cipher: the nonce can't have zero length");
  // Input too short to hold a tag gets the same message as a tag that does not match.
  if (sealed.size() < 16) return fail("cipher: message authentication failed");
  Ctx ctx(EVP_CIPHER_CTX_new());
  auto u = [](std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  size_t clen = sealed.size() - 16;
  std::string out(clen, '\0');
  std::string tag(sealed.substr(clen));
  int len = 0;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(nonce.size()), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, u(key), u(nonce)) != 1)
    return fail("cipher: init failed");
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // The bytes written to out are not yet authenticated. They may leave this function only after
  // the final step has accepted the tag.
  if (clen && EVP_DecryptUpdate(ctx.get(), o, &len, u(sealed), int(clen)) != 1)
    return fail("cipher: message authentication failed");
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1)
    return fail("cipher: message authentication failed");
  int fin = 0;
  // This is where the tag is checked: a wrong key, a wrong nonce or a changed byte in the
  // ciphertext or tag fails here, and out is discarded.
  if (EVP_DecryptFinal_ex(ctx.get(), o + len, &fin) != 1) return fail("cipher: message authentication failed");
  return out;
}

}  // namespace mq::crypto
