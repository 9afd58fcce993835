// The code vector store's snapshot of an agent's vectors, seen as the code
// search's VectorSource. The snapshot never changes, so search data built over
// it stays valid until the store hands out a new one.
#pragma once
#include "coding/codeembeds/stored_vector.hpp"
#include "coding/codefinder/vector_table.hpp"

namespace vm::codefinder {

class SnapshotVectorSource final : public VectorSource {
 public:
  explicit SnapshotVectorSource(codeembeds::VectorSnapshot snapshot) : snap_(std::move(snapshot)) {}
  std::optional<std::span<const double>> find(std::string_view key) const override {
    if (!snap_) return std::nullopt;
    auto it = snap_->find(std::string(key));
    if (it == snap_->end() || !it->second || !it->second->is_numbers()) return std::nullopt;
    const auto& values = it->second->numbers.values;
    if (values.empty()) return std::nullopt;
    return std::span<const double>(values);
  }
  const void* identity() const override { return snap_.get(); }

 private:
  codeembeds::VectorSnapshot snap_;
};

}  // namespace vm::codefinder
