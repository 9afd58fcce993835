// Embedding vectors: the one value type the embedding client hands to every
// consumer. Two backings share one interface:
//   - the array backing: 32-bit floats, arithmetic in 32-bit (our own float32
//     array implementation, the default);
//   - the plain backing (PlainVector): 64-bit doubles with list semantics:
//     sums use Neumaier compensation, vectors of different lengths are combined
//     over their common positions, division by zero raises.
// Vectors never change after construction and are shared without copying
// (VectorPtr), so any thread may read them at any time.
#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace vm::embedding {

enum class Backing { Array32, Plain64 };

// The backing the module functions use. Array32 unless a test switched it.
Backing active_backing();
bool has_array_library();  // active_backing() == Array32
// Test-only switch; the Python module reads it once when it loads.
void set_active_backing(Backing b);

class Vector;
using VectorPtr = std::shared_ptr<const Vector>;

class Vector {
 public:
  virtual ~Vector() = default;
  Backing backing() const { return backing_; }
  virtual size_t size() const = 0;
  // Element widened to double. Position must be < size() (see at_python for
  // Python's negative positions and IndexError).
  virtual double value(size_t i) const = 0;
  // Python indexing: negative counts from the end; out of range -> IndexError
  // ("index 5 is out of bounds for axis 0 with size 3" / "list index out of range").
  double at_python(int64_t idx) const;
  // The elements as 64-bit numbers (each equal to its 32-bit element in the
  // array backing: 0.1f -> 0.10000000149011612).
  std::vector<double> tolist() const;
  // Elementwise division; a new vector of the same backing. Array: 32-bit
  // division (x / 0 gives inf/nan). Plain: 64-bit, scalar 0 -> ZeroDivisionError.
  virtual VectorPtr divide(double scalar) const = 0;

 protected:
  explicit Vector(Backing b) : backing_(b) {}

 private:
  Backing backing_;
};

// Array backing: a one-dimensional float32 array.
class ArrayVector final : public Vector {
 public:
  explicit ArrayVector(std::vector<float> values) : Vector(Backing::Array32), values_(std::move(values)) {}
  size_t size() const override { return values_.size(); }
  double value(size_t i) const override { return static_cast<double>(values_[i]); }
  VectorPtr divide(double scalar) const override;
  std::span<const float> values() const { return values_; }

 private:
  std::vector<float> values_;
};

// Plain backing: PlainVector's data as 64-bit numbers. A Python caller may
// have built it from ints or bools; their kinds are kept (is_int) so that the
// list form gives back what was passed.
class PlainVector final : public Vector {
 public:
  enum class Kind : uint8_t { Float, Int, Bool };
  explicit PlainVector(std::vector<double> values, std::vector<Kind> kinds = {})
      : Vector(Backing::Plain64), values_(std::move(values)), kinds_(std::move(kinds)) {}
  size_t size() const override { return values_.size(); }
  double value(size_t i) const override { return values_[i]; }
  VectorPtr divide(double scalar) const override;
  std::span<const double> values() const { return values_; }
  // Empty when every element is a float.
  std::span<const Kind> kinds() const { return kinds_; }

  static std::shared_ptr<const PlainVector> zeros(int64_t size);  // size <= 0: empty
  static double dot(const PlainVector& a, const PlainVector& b);  // common positions, Neumaier
  static double norm(const PlainVector& v);                       // sqrt of Neumaier sum of squares

 private:
  std::vector<double> values_;
  std::vector<Kind> kinds_;
};

// A two-dimensional float32 array: rows of equal length, in order. What
// stack_vectors gives in the array backing.
class Batch {
 public:
  Batch(size_t rows, size_t cols, std::vector<float> values) : rows_(rows), cols_(cols), values_(std::move(values)) {}
  size_t rows() const { return rows_; }
  size_t cols() const { return cols_; }
  // Row i as a vector of its own (a copy; vectors are immutable anyway).
  VectorPtr row(size_t i) const;
  std::span<const float> row_values(size_t i) const {
    return std::span<const float>(values_).subspan(i * cols_, cols_);
  }

 private:
  size_t rows_, cols_;
  std::vector<float> values_;
};
using BatchPtr = std::shared_ptr<const Batch>;

// ---- Module functions; each follows active_backing() at the call. ----
// From a list of numbers. Array: each rounded to the nearest float32.
VectorPtr create_vector(std::span<const double> data);
// size <= 0: empty in the plain backing; negative fails in the array backing
// (ValueError "negative dimensions are not allowed").
VectorPtr zeros_vector(int64_t size);
// Euclidean norm. Array: float32 arithmetic widened; plain: PlainVector::norm.
double vector_norm(const Vector& v);
// Dot product. Array: both must have the same length (ValueError otherwise);
// plain: PlainVector::dot over the common positions.
double vector_dot(const Vector& a, const Vector& b);
// Array backing: stacks along a new first axis; ValueError for an empty list
// or rows of different lengths. (In the plain backing a batch is the list of
// vectors itself, so callers keep their vector list; see stack_check.)
BatchPtr stack_vectors(std::span<const VectorPtr> vectors);
// Raises what stack_vectors would raise for these vectors in the active
// backing (nothing in the plain backing).
void stack_check(std::span<const VectorPtr> vectors);

// The array backing's dot product over raw float32 elements of equal length
// (what vector_dot computes for two array vectors), for scoring loops that
// keep element pointers.
double array_dot(const float* a, const float* b, size_t n);

// Cosine similarity: 0.0 when either norm is exactly zero, else
// dot / (norm1 * norm2); not clamped; NaN norms give NaN.
double cosine_similarity(const Vector& a, const Vector& b);
std::vector<double> batch_cosine_similarity(const Vector& query, std::span<const VectorPtr> docs);

}  // namespace vm::embedding
