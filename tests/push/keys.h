// Test key pairs written as PEM files: an EC P-256 key (PKCS#8, as Apple's
// ".p8" files, and SEC1), an RSA key (PKCS#1 and PKCS#8), and the public
// halves the fake push services verify signatures with.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace mq::push::test {

inline std::string pem_of(EVP_PKEY* k, int form) {
  BIO* b = BIO_new(BIO_s_mem());
  if (form == 0) PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);             // PKCS#8
  if (form == 1) PEM_write_bio_PrivateKey_traditional(b, k, nullptr, nullptr, 0, nullptr, nullptr);  // PKCS#1/SEC1
  if (form == 2) PEM_write_bio_PUBKEY(b, k);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

struct TestKeys {
  std::string ec_pkcs8, ec_sec1, ec_public, rsa_pkcs1, rsa_pkcs8, rsa_public;
  TestKeys() {
    EVP_PKEY* ec = EVP_EC_gen("P-256");
    EVP_PKEY* rsa = EVP_RSA_gen(2048);
    ec_pkcs8 = pem_of(ec, 0);
    ec_sec1 = pem_of(ec, 1);
    ec_public = pem_of(ec, 2);
    rsa_pkcs8 = pem_of(rsa, 0);
    rsa_pkcs1 = pem_of(rsa, 1);
    rsa_public = pem_of(rsa, 2);
    EVP_PKEY_free(ec);
    EVP_PKEY_free(rsa);
  }
  static const TestKeys& get() {
    static const TestKeys k;
    return k;
  }
};

inline std::string write(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
  return p.string();
}

}  // namespace mq::push::test
