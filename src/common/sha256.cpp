/*
 * Feeds data in pieces to an OpenSSL SHA-256 digest context kept behind a pointer, so the header
 * needs no OpenSSL types, and writes bytes as lower-case hex.
 */
#include "common/sha256.h"

#include <openssl/evp.h>

namespace vantorix {

std::string hex_lower(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // High nibble first: 0xAB becomes "ab".
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

struct Sha256::Context {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ~Context() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : ctx_(std::make_unique<Context>()) { EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr); }
Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) { EVP_DigestUpdate(ctx_->md, data.data(), data.size()); }

std::string Sha256::hex_digest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_->md, md, &len);
  return hex_lower(std::string_view(reinterpret_cast<const char*>(md), len));
}

}  // namespace vantorix
