// SHA-256 digests (OpenSSL's), as lower-case hex text: content ids of stored
// objects, cache keys and change checks.
#pragma once
#include <string>
#include <string_view>

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX

namespace vm {

// SHA-256 of the bytes, 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

// SHA-256 of bytes given in pieces. hex() leaves the hash open, so the digest
// of a text and of the same text extended later both come from one pass over
// the shared start; a copy carries the whole state.
class Sha256 {
 public:
  Sha256();
  Sha256(const Sha256& other);
  Sha256& operator=(const Sha256&) = delete;
  ~Sha256();

  void update(std::string_view bytes);
  // sha256_hex of everything given so far.
  std::string hex() const;

 private:
  ::evp_md_ctx_st* ctx_;
};

}  // namespace vm
