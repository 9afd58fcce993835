#include "base/sha256.hpp"

#include <openssl/evp.h>

#include <new>

#include "base/errors.hpp"

namespace vm {
namespace {

std::string digest_hex(const unsigned char* digest, unsigned int len) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0x0F];
  }
  return out;
}

[[noreturn]] void sha256_failed() { throw Error(ErrorKind::Runtime, "SHA-256 failed"); }

EVP_MD_CTX* new_md_ctx() {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) throw std::bad_alloc();
  return ctx;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1) sha256_failed();
  return digest_hex(digest, len);
}

Sha256::Sha256() : ctx_(new_md_ctx()) {
  if (EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx_);
    sha256_failed();
  }
}

Sha256::Sha256(const Sha256& other) : ctx_(new_md_ctx()) {
  if (EVP_MD_CTX_copy_ex(ctx_, other.ctx_) != 1) {
    EVP_MD_CTX_free(ctx_);
    sha256_failed();
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::update(std::string_view bytes) {
  if (EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) != 1) sha256_failed();
}

std::string Sha256::hex() const {
  // Finishing consumes a context, so a copy is finished.
  Sha256 copy(*this);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(copy.ctx_, digest, &len) != 1) sha256_failed();
  return digest_hex(digest, len);
}

}  // namespace vm
