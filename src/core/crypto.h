// Small crypto and encoding helpers over OpenSSL. All functions are
// thread-safe and keep no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace mq::crypto {

// Bytes from the cryptographic random source. Aborts the process when the
// source fails (there is no safe way to go on without randomness).
// Frees the calling thread's crypto library state (error queue, per-thread
// caches). A worker thread calls it when its work is done, so nothing of it
// is left to the thread's exit, which can race the process's own end.
void release_thread_state();

std::string random_bytes(size_t n);
// n random bytes as lower-case hex (2n digits).
std::string random_hex(size_t n);

std::string sha256(std::string_view data);      // 32 raw bytes
std::string sha256_hex(std::string_view data);  // 64 lower-case hex digits
std::string hmac_sha256(std::string_view key, std::string_view data);  // 32 raw bytes
// HMAC with "SHA256", "SHA384" or "SHA512" (anything else means SHA256).
std::string hmac(std::string_view digest, std::string_view key, std::string_view data);

std::string hex_encode(std::string_view bytes);  // lower case
// Accepts upper and lower case; error "encoding/hex: invalid byte: ..." or
// "encoding/hex: odd length hex string".
Result<std::string> hex_decode(std::string_view hex);

std::string base64_encode(std::string_view bytes);     // standard, padded
std::string base64url_encode(std::string_view bytes);  // URL alphabet, no padding
Result<std::string> base64_decode(std::string_view text);     // padded standard
Result<std::string> base64url_decode(std::string_view text);  // padding optional

// Compares in time independent of where the first difference lies.
bool constant_time_equal(std::string_view a, std::string_view b);

// scrypt key derivation (maxmem set to fit N, r, p).
Result<std::string> scrypt(std::string_view password, std::string_view salt, uint64_t n, uint32_t r,
                           uint32_t p, size_t key_len);

// AES-256-GCM. seal returns ciphertext followed by the 16-byte tag; open
// takes the same layout. The nonce may be any non-empty length.
Result<std::string> aes_gcm_seal(std::string_view key, std::string_view nonce, std::string_view plain);
Result<std::string> aes_gcm_open(std::string_view key, std::string_view nonce, std::string_view sealed);

}  // namespace mq::crypto
