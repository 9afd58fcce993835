// SHA-256 digests (OpenSSL's), as lower-case hex text: content ids of stored
// objects, cache keys and change checks. They never fail and never allocate
// but for the hex text (see sha256.cpp).
#pragma once
#include <openssl/sha.h>

#include <string>
#include <string_view>

namespace vm {

// SHA-256 of the bytes, 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

// SHA-256 of bytes given in pieces. hex() leaves the hash open, so the digest
// of a text and of the same text extended later both come from one pass over
// the shared start; a copy carries the whole state.
class Sha256 {
 public:
  Sha256() noexcept;
  Sha256(const Sha256& other) = default;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes) noexcept;
  // sha256_hex of everything given so far.
  std::string hex() const;

 private:
  SHA256_CTX ctx_;
};

}  // namespace vm
