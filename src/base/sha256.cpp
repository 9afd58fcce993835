// OpenSSL's block functions, not its EVP interface: an EVP digest allocates a
// context and looks the method up in its providers for every digest, and
// either can fail for lack of memory, which would make a hash a step that
// fails. The block functions work on a state the caller holds, run the same
// code (the default provider's SHA-256 is built on them) and cannot fail. They
// are marked deprecated since OpenSSL 3.0, hence the macro.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "base/sha256.hpp"

namespace vm {
namespace {

std::string digest_hex(const unsigned char (&digest)[SHA256_DIGEST_LENGTH]) {
  static const char hex[] = "0123456789abcdef";
  std::string out(2 * SHA256_DIGEST_LENGTH, '\0');
  for (size_t i = 0; i < SHA256_DIGEST_LENGTH; ++i) {
    out[2 * i] = hex[digest[i] >> 4];
    out[2 * i + 1] = hex[digest[i] & 0x0F];
  }
  return out;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.hex();
}

Sha256::Sha256() noexcept { SHA256_Init(&ctx_); }

void Sha256::update(std::string_view bytes) noexcept { SHA256_Update(&ctx_, bytes.data(), bytes.size()); }

std::string Sha256::hex() const {
  // Finishing consumes a state, so a copy is finished.
  SHA256_CTX copy = ctx_;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256_Final(digest, &copy);
  return digest_hex(digest);
}

}  // namespace vm
