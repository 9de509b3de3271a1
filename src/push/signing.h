// Keys and JSON Web Token signatures of the push senders: PEM blocks,
// PKCS#8 and PKCS#1 private keys, ES256 and RS256 over OpenSSL.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace mq::push {

using Key = std::shared_ptr<EVP_PKEY>;

struct PemBlock {
  std::string type;   // e.g. "PRIVATE KEY"
  std::string bytes;  // the decoded body
};
// The first PEM block of `text`; nullopt when there is none.
std::optional<PemBlock> FirstPemBlock(std::string_view text);

// DER bytes of a PKCS#8 private key.
Result<Key> ParsePKCS8(std::string_view der);
// DER bytes of a PKCS#1 RSA private key.
Result<Key> ParsePKCS1(std::string_view der);

bool IsEC(const Key& k);
bool IsRSA(const Key& k);

// ES256: ECDSA P-256 over SHA-256 of `input`; the 64-byte r||s form.
Result<std::string> SignES256(const Key& k, std::string_view input);
// RS256: RSA PKCS#1 v1.5 over SHA-256 of `input`.
Result<std::string> SignRS256(const Key& k, std::string_view input);

// "<base64url(header)>.<base64url(claims)>" of two compact JSON texts.
std::string SigningInput(std::string_view header_json, std::string_view claims_json);

}  // namespace mq::push
