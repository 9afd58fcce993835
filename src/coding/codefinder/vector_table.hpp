// The semantic score of code search: the cosine of the query vector and each
// chunk's stored vector, floored at 0. Sums are Python's float sum()
// (Neumaier-compensated, element order), so scores match the host bit for bit.
//
// The stored vectors are resolved once per version of the records and of the
// vectors, with each chunk's magnitude precomputed. Vectors whose values are
// all exact floats (what an embedding's tolist() gives) are packed eight chunks
// to a block, so one pass computes eight independent compensated sums at once;
// each lane performs exactly the scalar operations, so the results are equal.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "coding/codefinder/search_index.hpp"

namespace vm::codefinder {

// Where chunk vectors come from: hash id -> list of numbers.
class VectorSource {
 public:
  virtual ~VectorSource() = default;
  // The vector stored under `key`, when it is a non-empty list of numbers.
  virtual std::optional<std::span<const double>> find(std::string_view key) const = 0;
  // Two sources with the same identity hold the same vectors, so search data
  // built over one serves the other.
  virtual const void* identity() const { return this; }
};

// A VectorSource over an owned map (tests, and maps handed over from Python).
class MapVectorSource : public VectorSource {
 public:
  void put(std::string key, std::vector<double> v) { map_[std::move(key)] = std::move(v); }
  std::optional<std::span<const double>> find(std::string_view key) const override;

 private:
  std::unordered_map<std::string, std::vector<double>> map_;
};

// Cosine of two plain lists as the search defines it: dot over the shorter
// length, magnitudes over each whole list (0 -> 1.0), quotient floored at 0.
double cosine_score(std::span<const double> q, std::span<const double> c);

class VectorTable {
 public:
  VectorTable(const SearchIndex& index, std::shared_ptr<const VectorSource> source);
  // out[i] = semantic score of chunk i for every i with wanted[i]; others 0.
  void scores(std::span<const double> query, const std::vector<uint8_t>& wanted,
              std::vector<double>& out) const;

 private:
  struct Group {                 // chunks whose vectors have one length
    size_t length = 0;
    std::vector<float> lanes;    // block b, element j, lane l at (b*length + j)*8 + l
    std::vector<uint32_t> chunk; // chunk of block b, lane l at b*8 + l (kNone: empty lane)
  };
  static constexpr uint32_t kNone = 0xFFFFFFFFu;
  std::shared_ptr<const VectorSource> source_;
  std::vector<double> mag_;                          // per chunk
  std::vector<Group> groups_;
  std::vector<std::pair<uint32_t, std::span<const double>>> scalar_;  // other vectors
};

}  // namespace vm::codefinder
