// One agent's code vectors: an insertion-ordered map from chunk hash to the
// stored value. Values are immutable once stored and shared by pointer, so a
// snapshot of the map costs one pointer copy per entry and readers never see
// a value change under them.
#pragma once
#include <memory>
#include <string>

#include <tsl/ordered_map.h>

#include "base/json.hpp"
#include "base/once.hpp"

namespace vm::codeembeds {

// A stored value: normally a list of numbers (kinds kept, so a file read and
// written again keeps its bytes); any other JSON value read from a file is
// kept as it was, since the file's values are not validated.
struct StoredVector {
  NumberList numbers;
  std::shared_ptr<const Json> other;  // set when the value is not a list of numbers

  bool is_numbers() const { return !other; }
  // Truth value of the stored value (an empty list is false).
  bool truthy() const;
  Json to_json() const;
  // Python type name of the value ("list" for numbers).
  const char* type_name() const;
  // The value as the file holds it ("[0.5, 1.0]"), formatted on first need
  // and kept, so rewriting the file copies each entry instead of formatting
  // its numbers again. Safe to call from any thread.
  const std::string& text() const;

 private:
  mutable OnceFlag formatted_;
  mutable std::string text_;
};
using StoredVectorPtr = std::shared_ptr<const StoredVector>;
using VectorMap = tsl::ordered_map<std::string, StoredVectorPtr>;
using VectorSnapshot = std::shared_ptr<const VectorMap>;

// Whether the file holds `a` and `b` alike (the same text): putting one
// over the other changes nothing.
inline bool same_value(const StoredVector& a, const StoredVector& b) { return &a == &b || a.text() == b.text(); }

StoredVectorPtr make_stored(std::vector<double> values);
StoredVectorPtr make_stored(NumberList values);
// From any JSON value: a list of numbers (bools excluded) becomes numbers.
StoredVectorPtr make_stored(const Json& value);

// True when every element is exactly zero (the vector a failed embedding
// yields); an empty list counts as zero too.
bool all_zero(const StoredVector& v);

}  // namespace vm::codeembeds
