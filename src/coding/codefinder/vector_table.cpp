#include "coding/codefinder/vector_table.hpp"

#include <cmath>
#include <cstring>
#include <map>

#include "base/pynum.hpp"

namespace vm::codefinder {
namespace {

// Python's sum() of a*b (or a*a) over a range, as neumaier_sum computes it.
double products_sum(const double* a, const double* b, size_t n) {
  double s = 0.0, c = 0.0;
  for (size_t i = 0; i < n; ++i) {
    double x = a[i] * b[i];
    double t = s + x;
    if (std::fabs(s) >= std::fabs(x)) c += (s - t) + x; else c += (x - t) + s;
    s = t;
  }
  if (c != 0.0 && std::isfinite(c)) s += c;
  return s;
}

double magnitude(std::span<const double> v) {
  double m = std::sqrt(products_sum(v.data(), v.data(), v.size()));
  return m == 0.0 ? 1.0 : m;
}

double quotient_score(double dot, double mag_q, double mag_c) {
  double den = mag_q * mag_c;
  if (den == 0.0) return 0.0;  // Python raises ZeroDivisionError here; the search scores 0
  double s = dot / den;
  return s > 0.0 ? s : 0.0;
}

typedef double v8d __attribute__((vector_size(64)));
typedef float v8f __attribute__((vector_size(32)));
typedef long long v8l __attribute__((vector_size(64)));

// Compensated dot products of K blocks at once (8 chunks per block, lane l of
// block k is one chunk). Only IEEE add, subtract, multiply, compare and select
// are used, in the scalar order, so each lane equals products_sum. Several
// blocks run side by side so their dependency chains overlap.
template <int K>
__attribute__((always_inline)) inline void block_dots_k(const float* first, size_t stride,
                                                        const double* q, size_t n, double* out) {
  const v8l abs_mask = {0x7FFFFFFFFFFFFFFFLL, 0x7FFFFFFFFFFFFFFFLL, 0x7FFFFFFFFFFFFFFFLL,
                        0x7FFFFFFFFFFFFFFFLL, 0x7FFFFFFFFFFFFFFFLL, 0x7FFFFFFFFFFFFFFFLL,
                        0x7FFFFFFFFFFFFFFFLL, 0x7FFFFFFFFFFFFFFFLL};
  v8d s[K], c[K];
  for (int k = 0; k < K; ++k) {
    s[k] = v8d{0, 0, 0, 0, 0, 0, 0, 0};
    c[k] = s[k];
  }
  for (size_t j = 0; j < n; ++j) {
    const double qj = q[j];
    for (int k = 0; k < K; ++k) {
      v8f f;
      std::memcpy(&f, first + k * stride + j * 8, sizeof f);
      v8d x = qj * __builtin_convertvector(f, v8d);
      v8d t = s[k] + x;
      v8d as = (v8d)((v8l)s[k] & abs_mask), ax = (v8d)((v8l)x & abs_mask);
      v8l ge = as >= ax;
      v8d big_s = (s[k] - t) + x, big_x = (x - t) + s[k];
      c[k] += ge ? big_s : big_x;
      s[k] = t;
    }
  }
  for (int k = 0; k < K; ++k) {
    for (int l = 0; l < 8; ++l) {
      double sl = s[k][l], cl = c[k][l];
      if (cl != 0.0 && std::isfinite(cl)) sl += cl;
      out[k * 8 + l] = sl;
    }
  }
}

// ThreadSanitizer instruments the ifunc resolvers that target_clones generates; they run
// while the loader relocates the program, before the sanitizer runtime exists, so the
// program would crash at load. Under ThreadSanitizer only the portable build is made; the
// values are the same, since every clone does the same IEEE operations in the same order.
#if defined(__SANITIZE_THREAD__)
#define VM_VECTOR_CLONES
#else
#define VM_VECTOR_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#endif

VM_VECTOR_CLONES
void block_dots4(const float* first, size_t stride, const double* q, size_t n, double* out) {
  block_dots_k<4>(first, stride, q, n, out);
}

VM_VECTOR_CLONES
void block_dots1(const float* block, const double* q, size_t n, double* out) {
  block_dots_k<1>(block, 0, q, n, out);
}

}  // namespace

std::optional<std::span<const double>> MapVectorSource::find(std::string_view key) const {
  auto it = map_.find(std::string(key));
  if (it == map_.end() || it->second.empty()) return std::nullopt;
  return std::span<const double>(it->second);
}

double cosine_score(std::span<const double> q, std::span<const double> c) {
  if (q.empty() || c.empty()) return 0.0;
  double dot = products_sum(q.data(), c.data(), std::min(q.size(), c.size()));
  return quotient_score(dot, magnitude(q), magnitude(c));
}

VectorTable::VectorTable(const SearchIndex& index, std::shared_ptr<const VectorSource> source)
    : source_(std::move(source)) {
  const auto& chunks = index.chunks();
  mag_.assign(chunks.size(), 1.0);
  std::map<size_t, std::vector<std::pair<uint32_t, std::span<const double>>>> by_length;
  for (uint32_t i = 0; i < chunks.size(); ++i) {
    const ChunkEntry& c = chunks[i];
    if (!c.has_vector_key || c.error) continue;
    auto v = source_->find(c.vector_key);
    if (!v) continue;
    mag_[i] = magnitude(*v);
    bool exact_float = true;
    for (double x : *v) {
      if (static_cast<double>(static_cast<float>(x)) != x && !std::isnan(x)) { exact_float = false; break; }
    }
    if (exact_float) by_length[v->size()].emplace_back(i, *v);
    else scalar_.emplace_back(i, *v);
  }
  for (auto& [length, members] : by_length) {
    Group g;
    g.length = length;
    size_t blocks = (members.size() + 7) / 8;
    g.lanes.assign(blocks * length * 8, 0.0f);
    g.chunk.assign(blocks * 8, kNone);
    for (size_t m = 0; m < members.size(); ++m) {
      size_t b = m / 8, l = m % 8;
      g.chunk[m] = members[m].first;
      const auto& v = members[m].second;
      for (size_t j = 0; j < length; ++j) g.lanes[(b * length + j) * 8 + l] = static_cast<float>(v[j]);
    }
    groups_.push_back(std::move(g));
  }
}

void VectorTable::scores(std::span<const double> query, const std::vector<uint8_t>& wanted,
                         std::vector<double>& out) const {
  out.assign(mag_.size(), 0.0);
  if (query.empty()) return;
  const double mag_q = magnitude(query);
  for (const Group& g : groups_) {
    const size_t n = std::min(query.size(), g.length);
    const size_t blocks = g.chunk.size() / 8;
    double dots[32];
    auto wanted_block = [&](size_t b) {
      for (int l = 0; l < 8; ++l) {
        uint32_t ch = g.chunk[b * 8 + l];
        if (ch != kNone && wanted[ch]) return true;
      }
      return false;
    };
    auto store = [&](size_t b, const double* d) {
      for (int l = 0; l < 8; ++l) {
        uint32_t ch = g.chunk[b * 8 + l];
        if (ch != kNone && wanted[ch]) out[ch] = quotient_score(d[l], mag_q, mag_[ch]);
      }
    };
    const size_t stride = g.length * 8;
    size_t b = 0;
    while (b < blocks) {
      if (b + 4 <= blocks && wanted_block(b) && wanted_block(b + 1) && wanted_block(b + 2) &&
          wanted_block(b + 3)) {
        block_dots4(&g.lanes[b * stride], stride, query.data(), n, dots);
        for (int k = 0; k < 4; ++k) store(b + k, dots + 8 * k);
        b += 4;
        continue;
      }
      if (wanted_block(b)) {
        block_dots1(&g.lanes[b * stride], query.data(), n, dots);
        store(b, dots);
      }
      ++b;
    }
  }
  for (const auto& [ch, v] : scalar_) {
    if (!wanted[ch]) continue;
    double dot = products_sum(query.data(), v.data(), std::min(query.size(), v.size()));
    out[ch] = quotient_score(dot, mag_q, mag_[ch]);
  }
}

}  // namespace vm::codefinder
