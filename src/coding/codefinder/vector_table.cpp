#include "coding/codefinder/vector_table.hpp"

#include <cmath>
#include <cstring>
#include <algorithm>

#include "base/parallel.hpp"
#include "base/pynum.hpp"

namespace vm::codefinder {
namespace {

// Python's sum() of a*b (or a*a) over a range, as neumaier_sum computes it.
double products_sum(const double* a, const double* b, size_t n) {
  double s = 0.0, c = 0.0;
  for (size_t i = 0; i < n; ++i) {
    double x = a[i] * b[i];
    double t = s + x;
    if (std::fabs(s) >= std::fabs(x)) c += (s - t) + x;
    else c += (x - t) + s;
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
__attribute__((always_inline)) inline void block_dots_k(const float* first, size_t stride, const double* q, size_t n,
                                                        double* out) {
  const v8l abs_mask = {0x7FFFFFFFFFFFFFFFLL, 0x7FFFFFFFFFFFFFFFLL, 0x7FFFFFFFFFFFFFFFLL, 0x7FFFFFFFFFFFFFFFLL,
                        0x7FFFFFFFFFFFFFFFLL, 0x7FFFFFFFFFFFFFFFLL, 0x7FFFFFFFFFFFFFFFLL, 0x7FFFFFFFFFFFFFFFLL};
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
void block_dots1(const float* block, const double* q, size_t n, double* out) { block_dots_k<1>(block, 0, q, n, out); }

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

namespace {
// Runs job(k) for every k in [0, count), spread over the cores when there
// are at least `per_thread` items for each.
template <class Job>
void for_pieces(size_t count, size_t per_thread, Job&& job) {
  const size_t threads = piece_count(count, per_thread);
  run_parallel(threads, [&](size_t t) {
    for (size_t k = t; k < count; k += threads) job(k);
  });
}

bool all_exact_floats(std::span<const double> v) {
  for (double x : v) {
    if (static_cast<double>(static_cast<float>(x)) != x && !std::isnan(x)) return false;
  }
  return true;
}
}  // namespace

VectorTable::VectorTable(const SearchIndex& index, std::shared_ptr<const VectorSource> source,
                         const VectorTable* previous)
    : source_(std::move(source)) {
  const auto& chunks = index.chunks();
  chunk_count_ = chunks.size();

  // Each chunk's vector; one that the previous table holds is known to be
  // exact floats and keeps its slot.
  struct Use {
    uint32_t chunk;
    std::span<const double> v;
  };
  std::vector<Use> uses, unknown;
  std::unordered_map<const double*, Slot> assigned;
  for (uint32_t i = 0; i < chunks.size(); ++i) {
    const ChunkEntry& c = chunks[i];
    if (!c.has_vector_key || c.error) continue;
    auto v = source_->find(c.vector_key);
    if (!v) continue;
    if (previous) {
      auto it = previous->slot_of_.find(v->data());
      if (it != previous->slot_of_.end()) {
        assigned.emplace(v->data(), it->second);
        uses.push_back({i, *v});
        continue;
      }
    }
    unknown.push_back({i, *v});
  }
  // Which of the others hold exact floats, on all cores when they are many.
  std::vector<uint8_t> exact(unknown.size(), 0);
  for_pieces(unknown.size(), 512, [&](size_t k) { exact[k] = all_exact_floats(unknown[k].v); });
  for (size_t k = 0; k < unknown.size(); ++k) {
    if (exact[k]) uses.push_back(unknown[k]);
    else scalar_.push_back({unknown[k].chunk, unknown[k].v, magnitude(unknown[k].v)});
  }
  std::sort(uses.begin(), uses.end(), [](const Use& a, const Use& b) { return a.chunk < b.chunk; });
  if (previous) {
    size_t slots = 0;
    for (const Group& g : previous->groups_) slots += g.chunk_start.size() - 1;
    if (assigned.size() * 4 < slots * 3) {  // too many would lie empty: pack afresh
      previous = nullptr;
      assigned.clear();
    }
  }

  // Start from the previous pages, every slot free but the ones kept.
  std::vector<std::vector<uint8_t>> used;   // per group, per slot
  std::vector<std::vector<uint8_t>> owned;  // per group, per page: written by this table
  std::vector<size_t> next_free;
  if (previous) {
    for (const Group& pg : previous->groups_) {
      Group g;
      g.length = pg.length;
      g.pages = pg.pages;
      groups_.push_back(std::move(g));
      used.emplace_back(pg.chunk_start.size() - 1, 0);
      owned.emplace_back(pg.pages.size(), 0);
      next_free.push_back(0);
    }
    for (const auto& [key, at] : assigned) used[at.group][at.slot] = 1;
  }
  auto group_of = [&](size_t length) -> uint32_t {
    for (uint32_t g = 0; g < groups_.size(); ++g)
      if (groups_[g].length == length) return g;
    Group g;
    g.length = length;
    groups_.push_back(std::move(g));
    used.emplace_back();
    owned.emplace_back();
    next_free.push_back(0);
    return static_cast<uint32_t>(groups_.size() - 1);
  };
  // Groups in length order, as a fresh table lays them out.
  if (!previous) {
    std::vector<size_t> lengths;
    for (const Use& u : uses) lengths.push_back(u.v.size());
    std::sort(lengths.begin(), lengths.end());
    lengths.erase(std::unique(lengths.begin(), lengths.end()), lengths.end());
    for (size_t length : lengths) group_of(length);
  }
  // Slots for the new vectors: freed ones first, then new ones at the end.
  struct Write {
    Slot at;
    std::span<const double> v;
  };
  std::vector<Write> writes;
  for (const Use& u : uses) {
    if (assigned.count(u.v.data())) continue;
    const uint32_t gi = group_of(u.v.size());
    Group& g = groups_[gi];
    std::vector<uint8_t>& in_use = used[gi];
    size_t& cursor = next_free[gi];
    while (cursor < in_use.size() && in_use[cursor]) ++cursor;
    const size_t slot = cursor;
    if (slot == in_use.size()) in_use.push_back(1);
    else in_use[slot] = 1;
    const size_t page = slot / kPageSlots;
    if (page == g.pages.size()) {
      g.pages.emplace_back();  // made below
      owned[gi].push_back(1);
    } else if (!owned[gi][page]) {
      g.pages[page] = std::make_shared<Page>(*g.pages[page]);  // copy on first write
      owned[gi][page] = 1;
    }
    const Slot at{gi, static_cast<uint32_t>(slot)};
    assigned.emplace(u.v.data(), at);
    writes.push_back({at, u.v});
    ++packed_;
  }
  // Then the pages written, each on one thread: new pages are made there,
  // every vector is spread over its lanes and its magnitude taken.
  std::sort(writes.begin(), writes.end(), [](const Write& a, const Write& b) {
    return a.at.group != b.at.group ? a.at.group < b.at.group : a.at.slot < b.at.slot;
  });
  std::vector<size_t> page_start;  // writes of one page: [page_start[k], page_start[k+1])
  for (size_t w = 0; w < writes.size(); ++w) {
    if (w == 0 || writes[w].at.group != writes[w - 1].at.group ||
        writes[w].at.slot / kPageSlots != writes[w - 1].at.slot / kPageSlots)
      page_start.push_back(w);
  }
  page_start.push_back(writes.size());
  for_pieces(page_start.size() - 1, 512 / kPageSlots, [&](size_t k) {
    const Write& first = writes[page_start[k]];
    Group& g = groups_[first.at.group];
    std::shared_ptr<const Page>& ptr = g.pages[first.at.slot / kPageSlots];
    if (!ptr) {
      auto fresh = std::make_shared<Page>();
      fresh->lanes.assign(kPageBlocks * g.length * kLanes, 0.0f);
      ptr = std::move(fresh);
    }
    Page& pg = const_cast<Page&>(*ptr);  // made or copied by this table alone
    for (size_t w = page_start[k]; w < page_start[k + 1]; ++w) {
      const size_t slot = writes[w].at.slot % kPageSlots;
      const size_t b = slot / kLanes, l = slot % kLanes;
      const std::span<const double> v = writes[w].v;
      for (size_t j = 0; j < g.length; ++j) pg.lanes[(b * g.length + j) * kLanes + l] = static_cast<float>(v[j]);
      pg.mag[slot] = magnitude(v);
    }
  });

  // Each slot's chunks, in chunk order.
  for (size_t gi = 0; gi < groups_.size(); ++gi) groups_[gi].chunk_start.assign(used[gi].size() + 1, 0);
  for (const Use& u : uses) {
    const Slot& at = assigned.at(u.v.data());
    ++groups_[at.group].chunk_start[at.slot + 1];
  }
  for (Group& g : groups_) {
    for (size_t s = 1; s < g.chunk_start.size(); ++s) g.chunk_start[s] += g.chunk_start[s - 1];
    g.chunk_of.resize(g.chunk_start.back());
  }
  std::vector<std::vector<uint32_t>> fill(groups_.size());
  for (size_t gi = 0; gi < groups_.size(); ++gi)
    fill[gi].assign(groups_[gi].chunk_start.begin(), groups_[gi].chunk_start.end() - 1);
  for (const Use& u : uses) {
    const Slot& at = assigned.at(u.v.data());
    groups_[at.group].chunk_of[fill[at.group][at.slot]++] = u.chunk;
  }
  slot_of_ = std::move(assigned);
}

void VectorTable::scores(std::span<const double> query, const std::vector<uint8_t>& wanted,
                         std::vector<double>& out) const {
  out.assign(chunk_count_, 0.0);
  if (query.empty()) return;
  const double mag_q = magnitude(query);
  for (const Group& g : groups_) {
    const size_t n = std::min(query.size(), g.length);
    const size_t slots = g.chunk_start.size() - 1;
    const size_t blocks = (slots + kLanes - 1) / kLanes;
    double dots[32];
    auto wanted_block = [&](size_t b) {
      const size_t end = g.chunk_start[std::min(slots, (b + 1) * kLanes)];
      for (size_t k = g.chunk_start[b * kLanes]; k < end; ++k)
        if (wanted[g.chunk_of[k]]) return true;
      return false;
    };
    auto store = [&](size_t b, const double* d) {
      for (size_t l = 0; l < kLanes && b * kLanes + l < slots; ++l) {
        const size_t s = b * kLanes + l;
        const double mag = g.pages[s / kPageSlots]->mag[s % kPageSlots];
        for (size_t k = g.chunk_start[s]; k < g.chunk_start[s + 1]; ++k) {
          const uint32_t ch = g.chunk_of[k];
          if (wanted[ch]) out[ch] = quotient_score(d[l], mag_q, mag);
        }
      }
    };
    const size_t stride = g.length * kLanes;
    size_t b = 0;
    while (b < blocks) {
      const float* first = &g.pages[b / kPageBlocks]->lanes[(b % kPageBlocks) * stride];
      if (b % 4 == 0 && b + 4 <= blocks && wanted_block(b) && wanted_block(b + 1) && wanted_block(b + 2) &&
          wanted_block(b + 3)) {
        block_dots4(first, stride, query.data(), n, dots);
        for (size_t k = 0; k < 4; ++k) store(b + k, dots + 8 * k);
        b += 4;
        continue;
      }
      if (wanted_block(b)) {
        block_dots1(first, query.data(), n, dots);
        store(b, dots);
      }
      ++b;
    }
  }
  for (const Loose& e : scalar_) {
    if (!wanted[e.chunk]) continue;
    double dot = products_sum(query.data(), e.v.data(), std::min(query.size(), e.v.size()));
    out[e.chunk] = quotient_score(dot, mag_q, e.mag);
  }
}

}  // namespace vm::codefinder
