#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

namespace qel::business::test {

// SHA3-256 in lowercase hexadecimal, computed here rather than by the store,
// so a test compares the store's hashes with an independent reckoning.
inline std::string sha3_hex(std::string_view prefix, std::string_view body) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_sha3_256(), nullptr);
  EVP_DigestUpdate(context, prefix.data(), prefix.size());
  EVP_DigestUpdate(context, body.data(), body.size());
  EVP_DigestFinal_ex(context, digest, &length);
  EVP_MD_CTX_free(context);
  static const char* kHex = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 15];
  }
  return text;
}

}  // namespace qel::business::test
