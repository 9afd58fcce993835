// How many of an agent's stored chunks name each hash id: what tells whether
// a vector is still needed once a file's chunks change, without walking
// every stored context.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "base/json.hpp"

namespace vm::chunkvault {

struct HashUses {
  // Text hash id -> the stored chunks whose true "hash_id" it is.
  std::unordered_map<std::string, uint32_t> count;
  // Stored contexts of a shape the count does not cover (not a map, chunks
  // not a list of maps, a true hash id that is not text): while any is
  // stored, a reader walks the contexts as they are.
  size_t irregular = 0;
};

// Adds (`delta` +1) or takes away (-1) one context record's chunks. Taking
// away allocates nothing.
void count_hash_ids(HashUses& uses, const Json& record, int delta);

}  // namespace vm::chunkvault
