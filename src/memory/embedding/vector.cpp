/*
 * Holds embedding vectors in one of two backings chosen for the whole process: Array32 keeps
 * floats and Plain64 keeps doubles. create_vector and zeros_vector read the active backing when
 * they are called, so vectors made earlier keep their kind after set_active_backing. Norms and dot
 * products use the float32 kernel only when every operand is an ArrayVector. Any other mix uses
 * double products summed with neumaier_sum. stack_vectors always builds a float batch and narrows
 * plain elements to float.
 */
#include "memory/embedding/vector.hpp"

#include <atomic>
#include <cmath>
#include <string>

#include "base/errors.hpp"
#include "base/pynum.hpp"

namespace vm::embedding {

namespace {
// Relaxed ordering is enough because this flag is read on its own and no other data is published
// through it.
std::atomic<Backing> g_backing{Backing::Array32};

// float32 sum of products with eight independent accumulators: the order is
// free for the array backing, and this lets the compiler vectorise without
// reassociating anything itself.
float dot_f32(const float* a, const float* b, size_t n) {
  float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  size_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (int k = 0; k < 8; ++k) acc[k] += a[i + k] * b[i + k];
  // For n = 10, indices 0 to 7 go one to each accumulator, and then 8 and 9 land in acc[0] and
  // acc[1].
  for (; i < n; ++i) acc[i % 8] += a[i] * b[i];
  return ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
}

// The static cast depends on backing() telling the truth: anything that reports Array32 must
// really be an ArrayVector.
const ArrayVector* as_array(const Vector& v) {
  return v.backing() == Backing::Array32 ? static_cast<const ArrayVector*>(&v) : nullptr;
}

// List semantics for any vector: plain vectors use their own doubles, array
// vectors their widened elements.
std::vector<double> widened(const Vector& v) { return v.tolist(); }

// Sizes are not checked: the products stop at the shorter vector.
double plain_dot(const Vector& a, const Vector& b) {
  size_t n = std::min(a.size(), b.size());
  std::vector<double> products(n);
  for (size_t i = 0; i < n; ++i) products[i] = a.value(i) * b.value(i);
  return neumaier_sum(products);
}

double plain_norm(const Vector& v) {
  std::vector<double> squares(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    double x = v.value(i);
    squares[i] = x * x;
  }
  return std::sqrt(neumaier_sum(squares));
}
}  // namespace

Backing active_backing() { return g_backing.load(std::memory_order_relaxed); }
bool has_array_library() { return active_backing() == Backing::Array32; }
void set_active_backing(Backing b) { g_backing.store(b, std::memory_order_relaxed); }

// Negative indices count from the end, so for size 3, -1 maps to 2 and -4 gives -1, which raises.
// Array vectors raise with NumPy's text and others with the list text.
double Vector::at_python(int64_t idx) const {
  int64_t n = static_cast<int64_t>(size());
  int64_t pos = idx < 0 ? idx + n : idx;
  if (pos < 0 || pos >= n) {
    if (backing() == Backing::Array32)
      throw_index("index " + std::to_string(idx) + " is out of bounds for axis 0 with size " + std::to_string(n));
    throw_index("list index out of range");
  }
  return value(static_cast<size_t>(pos));
}

std::vector<double> Vector::tolist() const {
  std::vector<double> out(size());
  for (size_t i = 0; i < out.size(); ++i) out[i] = value(i);
  return out;
}

// The scalar is narrowed to float and no zero check is made, so dividing by 0 gives inf or NaN,
// while PlainVector::divide raises.
VectorPtr ArrayVector::divide(double scalar) const {
  float s = static_cast<float>(scalar);
  std::vector<float> out(values_.size());
  for (size_t i = 0; i < out.size(); ++i) out[i] = values_[i] / s;
  return std::make_shared<ArrayVector>(std::move(out));
}

VectorPtr PlainVector::divide(double scalar) const {
  if (scalar == 0.0) throw_zero_division();
  std::vector<double> out(values_.size());
  for (size_t i = 0; i < out.size(); ++i) out[i] = values_[i] / scalar;
  return std::make_shared<PlainVector>(std::move(out));
}

std::shared_ptr<const PlainVector> PlainVector::zeros(int64_t size) {
  // A negative size gives an empty vector, while zeros_vector with the array backing raises.
  return std::make_shared<PlainVector>(std::vector<double>(size > 0 ? static_cast<size_t>(size) : 0, 0.0));
}

double PlainVector::dot(const PlainVector& a, const PlainVector& b) { return plain_dot(a, b); }
double PlainVector::norm(const PlainVector& v) { return plain_norm(v); }

// The row is copied into a new ArrayVector whatever the active backing is.
VectorPtr Batch::row(size_t i) const {
  auto r = row_values(i);
  return std::make_shared<ArrayVector>(std::vector<float>(r.begin(), r.end()));
}

VectorPtr create_vector(std::span<const double> data) {
  if (active_backing() == Backing::Plain64)
    return std::make_shared<PlainVector>(std::vector<double>(data.begin(), data.end()));
  std::vector<float> out(data.size());
  for (size_t i = 0; i < data.size(); ++i) out[i] = static_cast<float>(data[i]);
  return std::make_shared<ArrayVector>(std::move(out));
}

VectorPtr zeros_vector(int64_t size) {
  if (active_backing() == Backing::Plain64) return PlainVector::zeros(size);
  if (size < 0) throw_value("negative dimensions are not allowed");
  return std::make_shared<ArrayVector>(std::vector<float>(static_cast<size_t>(size), 0.0f));
}

double vector_norm(const Vector& v) {
  if (auto a = as_array(v)) {
    auto xs = a->values();
    // The square root is taken in float and widened to double only afterwards.
    return static_cast<double>(std::sqrt(dot_f32(xs.data(), xs.data(), xs.size())));
  }
  return plain_norm(v);
}

double vector_dot(const Vector& a, const Vector& b) {
  auto x = as_array(a);
  auto y = as_array(b);
  if (x && y) {
    // Two arrays must be the same length. Sizes 3 and 4 raise "shapes (3,) and (4,) not aligned: 3
    // (dim 0) != 4 (dim 0)".
    if (x->size() != y->size())
      throw_value("shapes (" + std::to_string(x->size()) + ",) and (" + std::to_string(y->size()) + ",) not aligned: " +
                  std::to_string(x->size()) + " (dim 0) != " + std::to_string(y->size()) + " (dim 0)");
    return static_cast<double>(dot_f32(x->values().data(), y->values().data(), x->size()));
  }
  return plain_dot(a, b);
}

double array_dot(const float* a, const float* b, size_t n) { return static_cast<double>(dot_f32(a, b, n)); }

void stack_check(std::span<const VectorPtr> vectors) {
  // With Plain64 any list of vectors passes. Otherwise the same checks as in stack_vectors run
  // without building anything.
  if (active_backing() == Backing::Plain64) return;
  if (vectors.empty()) throw_value("need at least one array to concatenate");
  for (const auto& v : vectors)
    if (v->size() != vectors[0]->size()) throw_value("all input arrays must have the same shape");
}

BatchPtr stack_vectors(std::span<const VectorPtr> vectors) {
  if (vectors.empty()) throw_value("need at least one array to concatenate");
  size_t cols = vectors[0]->size();
  std::vector<float> values;
  values.reserve(vectors.size() * cols);
  for (const auto& v : vectors) {
    if (v->size() != cols) throw_value("all input arrays must have the same shape");
    if (auto a = as_array(*v)) {
      values.insert(values.end(), a->values().begin(), a->values().end());
    } else {
      // A plain vector's doubles are narrowed to float, so the batch holds floats either way.
      for (double d : widened(*v)) values.push_back(static_cast<float>(d));
    }
  }
  return std::make_shared<Batch>(vectors.size(), cols, std::move(values));
}

double cosine_similarity(const Vector& a, const Vector& b) {
  double norm1 = vector_norm(a);
  double norm2 = vector_norm(b);
  // A zero norm returns 0.0 instead of dividing by zero.
  if (norm1 == 0.0 || norm2 == 0.0) return 0.0;
  return vector_dot(a, b) / (norm1 * norm2);
}

std::vector<double> batch_cosine_similarity(const Vector& query, std::span<const VectorPtr> docs) {
  if (docs.empty()) return {};
  // A zero query norm gives 0.0 for every document. Otherwise cosine_similarity computes the
  // query's norm again for each document.
  if (vector_norm(query) == 0.0) return std::vector<double>(docs.size(), 0.0);
  std::vector<double> out;
  out.reserve(docs.size());
  for (const auto& d : docs) out.push_back(cosine_similarity(query, *d));
  return out;
}

}  // namespace vm::embedding
