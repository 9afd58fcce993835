// The semantic score of code search: the cosine of the query vector and each
// chunk's stored vector, floored at 0. Sums are Python's float sum()
// (Neumaier-compensated, element order), so scores match the host bit for bit.
//
// The stored vectors are resolved once per version of the records and of the
// vectors, with each chunk's magnitude precomputed. Vectors whose values are
// all exact floats (what an embedding's tolist() gives) are packed eight chunks
// to a block, so one pass computes eight independent compensated sums at once;
// each lane performs exactly the scalar operations, so the results are equal.
//
// Blocks sit in pages of eight, one slot per distinct vector (chunks that
// share a vector share its slot). A table built after a change starts from
// the previous table's pages: a vector still in use keeps its slot, a new one
// takes a freed slot or a new one at the end, and only the pages it writes
// are copied; the others are shared. Once a quarter of the slots would lie
// empty, the table is packed afresh.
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
  // `previous`, a table over an earlier version of the same agent's vectors
  // (still alive while this one is built), lends its pages.
  VectorTable(const SearchIndex& index, std::shared_ptr<const VectorSource> source,
              const VectorTable* previous = nullptr);
  // out[i] = semantic score of chunk i for every i with wanted[i]; others 0.
  void scores(std::span<const double> query, const std::vector<uint8_t>& wanted, std::vector<double>& out) const;
  // How many vectors this table converted itself (the others it took over).
  size_t vectors_packed() const { return packed_; }

 private:
  static constexpr size_t kLanes = 8, kPageBlocks = 8, kPageSlots = kLanes * kPageBlocks;
  struct Page {
    std::vector<float> lanes;  // block b, element j, lane l at (b*length + j)*8 + l
    double mag[kPageSlots] = {};
  };
  struct Group {  // vectors of one length
    size_t length = 0;
    std::vector<std::shared_ptr<const Page>> pages;
    // The chunks of slot s: chunk_of[chunk_start[s] .. chunk_start[s+1]).
    std::vector<uint32_t> chunk_start;
    std::vector<uint32_t> chunk_of;
  };
  struct Slot {
    uint32_t group, slot;
  };

  std::shared_ptr<const VectorSource> source_;
  size_t chunk_count_ = 0;
  std::vector<Group> groups_;
  std::unordered_map<const double*, Slot> slot_of_;  // a vector's values -> its slot
  struct Loose {
    uint32_t chunk;
    std::span<const double> v;
    double mag;
  };
  std::vector<Loose> scalar_;  // vectors with values a float cannot hold
  size_t packed_ = 0;
};

}  // namespace vm::codefinder
