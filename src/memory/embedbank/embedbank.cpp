#include "memory/embedbank/embedbank.hpp"

#include <cmath>

#include "base/diag.hpp"
#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "memory/embedbank/keyword_scorer.hpp"
#include "memory/embedbank/memory_record.hpp"
#include "memory/embedding/vector_json.hpp"
#include "store/process_slot.hpp"

namespace vm::embedbank {
namespace {

// The store's mutex plus the diagnostics hold: lines printed under the lock
// are delivered once it is released (delivering may call into Python). The
// hold is declared first so that it ends after the unlock.
struct Locked {
  explicit Locked(std::recursive_mutex& m) : lock(m) {}
  DiagHold hold;
  std::unique_lock<std::recursive_mutex> lock;
};

// True when the vector a failed embedding gives: no element, or all zero.
bool all_zero(const std::vector<double>& xs) {
  for (double x : xs)
    if (x != 0.0) return false;
  return true;
}

bool same_numbers(const NumberList& a, const NumberList& b) {
  if (a.values.size() != b.values.size()) return false;
  for (size_t i = 0; i < a.values.size(); ++i) {
    bool ai = !a.is_int.empty() && a.is_int[i], bi = !b.is_int.empty() && b.is_int[i];
    double x = a.values[i], y = b.values[i];
    if (ai != bi || !(x == y || (std::isnan(x) && std::isnan(y)))) return false;
  }
  return true;
}

store::ProcessSlot<LocalEmbedbank>& slot() {
  static store::ProcessSlot<LocalEmbedbank> s;
  return s;
}

}  // namespace

LocalEmbedbank::LocalEmbedbank(std::string_view root_path, std::shared_ptr<IMemoryEmbedder> embedder,
                               bool auto_embed)
    : root_path_(py_path_absolute(root_path)), auto_embed_(auto_embed) {
  embedder_ = embedder ? std::move(embedder)
                       : std::make_shared<ClientMemoryEmbedder>(embedding::get_embedding_client(cache_directory()));
  make_dirs(root_path_);
}

std::string LocalEmbedbank::cache_directory() const { return path_join(root_path_, ".embedding_cache"); }

std::string LocalEmbedbank::agent_path(std::string_view agent_id) const {
  return path_join(path_join(root_path_, "agents"), safe_agent_id(agent_id));
}

std::string LocalEmbedbank::vectors_path(std::string_view agent_id) const {
  return path_join(agent_path(agent_id), "vectors.json");
}

LocalEmbedbank::Agent& LocalEmbedbank::agent(const std::string& agent_id) {
  std::string safe = safe_agent_id(agent_id);
  auto it = agents_.find(safe);
  if (it != agents_.end()) return *it->second;
  std::string dir = agent_path(agent_id);
  std::string path = path_join(dir, "vectors.json");
  auto a = std::make_unique<Agent>(VectorStorage(std::move(dir), std::move(path)));
  return *agents_.emplace(std::move(safe), std::move(a)).first->second;
}

LocalEmbedbank::Row LocalEmbedbank::make_row(const NumberList& numbers) {
  Row r;
  r.vec = embedding::vector_from_number_list(numbers);
  r.norm = embedding::vector_norm(*r.vec);
  r.size = r.vec->size();
  if (r.vec->backing() == embedding::Backing::Array32)
    r.f32 = static_cast<const embedding::ArrayVector&>(*r.vec).values().data();
  return r;
}

const std::shared_ptr<LocalEmbedbank::Vectors>& LocalEmbedbank::current(Agent& a, bool* from_file) {
  if (from_file) *from_file = false;
  if (a.data && !a.load_failed && a.storage.unchanged_on_disk()) return a.data;
  a.load_failed = false;
  auto v = std::make_shared<Vectors>();
  try {
    if (std::optional<VectorMap> map = a.storage.load()) {
      v->file = std::move(*map);
      v->rows.reserve(v->file.size());
      for (const auto& [k, stored] : v->file) v->rows.push_back(make_row(stored->numbers));
      v->all_unsettled = true;
      if (from_file) *from_file = true;
    }
  } catch (const std::exception& e) {
    diag_err(std::string("[Embedbank] Failed to load vectors: ") + e.what());
    // An empty map to work on, but nothing cached: the next access reads
    // the file again.
    v = std::make_shared<Vectors>();
    a.load_failed = true;
  }
  a.data = std::move(v);
  return a.data;
}

LocalEmbedbank::Vectors& LocalEmbedbank::writable(Agent& a) {
  const std::shared_ptr<Vectors>& v = current(a);
  // The acquire pairs with the release of every snapshot's end, so a
  // reader's last look happens before this change.
  if (a.readers->load(std::memory_order_acquire) > 0 || v.use_count() > 1) a.data = std::make_shared<Vectors>(*v);
  return *a.data;
}

LocalEmbedbank::Snapshot LocalEmbedbank::snapshot(const std::string& agent_id, bool* from_file) {
  Locked l(lock_);
  Agent& a = agent(agent_id);
  std::shared_ptr<Vectors> v = current(a, from_file);
  a.readers->fetch_add(1, std::memory_order_relaxed);
  const Vectors* raw = v.get();
  return Snapshot(raw, [v = std::move(v), readers = a.readers](const Vectors*) mutable {
    v.reset();
    readers->fetch_sub(1, std::memory_order_release);
  });
}

bool LocalEmbedbank::put(Vectors& v, const std::string& id, StoredVectorPtr stored, Row row) {
  auto it = v.file.find(id);
  if (it != v.file.end()) {
    size_t pos = static_cast<size_t>(it - v.file.begin());
    it.value() = std::move(stored);
    v.rows[pos] = std::move(row);
    v.unsettled.push_back(pos);
    return false;
  }
  v.file.insert({id, std::move(stored)});
  v.rows.push_back(std::move(row));
  v.unsettled.push_back(v.rows.size() - 1);
  return true;
}

bool LocalEmbedbank::save(Agent& a, bool appended_only) {
  Vectors& v = *a.data;
  try {
    a.storage.save(v.file, appended_only);
    a.load_failed = false;
  } catch (const std::exception& e) {
    diag_err(std::string("[Embedbank] Failed to save vectors: ") + e.what());
    // What is on disk is the truth again: the next access reads it.
    a.data.reset();
    return false;
  }
  // From now on an entry's stored form is its vector's elements (float32 in
  // the array backing): the file keeps what was written, later saves write
  // the vector's elements, so a changed entry needs a full rewrite.
  bool changed = false;
  auto settle = [&](size_t pos) {
    auto it = v.file.begin() + static_cast<std::ptrdiff_t>(pos);
    NumberList own = embedding::to_number_list(*v.rows[pos].vec);
    if (!same_numbers(own, it->second->numbers)) {
      it.value() = codeembeds::make_stored(std::move(own));
      changed = true;
    }
  };
  if (v.all_unsettled) {
    for (size_t i = 0; i < v.rows.size(); ++i) settle(i);
  } else {
    for (size_t pos : v.unsettled)
      if (pos < v.rows.size()) settle(pos);
  }
  v.all_unsettled = false;
  v.unsettled.clear();
  if (changed) a.storage.out_of_sync();
  return true;
}

Json LocalEmbedbank::load_vectors(const std::string& agent_id) {
  bool from_file = false;
  Snapshot s = snapshot(agent_id, &from_file);
  Json out = Json::object();
  size_t i = 0;
  for (const auto& [k, stored] : s->file) {
    NumberList numbers = from_file ? stored->numbers : embedding::to_number_list(*s->rows[i].vec);
    Json list = Json::array();
    for (size_t j = 0; j < numbers.values.size(); ++j) {
      if (!numbers.is_int.empty() && numbers.is_int[j])
        list.push_back(static_cast<int64_t>(numbers.values[j]));
      else
        list.push_back(numbers.values[j]);
    }
    out[k] = std::move(list);
    ++i;
  }
  return out;
}

bool LocalEmbedbank::save_vectors(const std::string& agent_id, const Json& vectors) {
  auto v = std::make_shared<Vectors>();
  for (auto it = vectors.begin(); it != vectors.end(); ++it) {
    NumberList numbers = embedding::to_number_list(*embedding::vector_from_json(it.value(), "data"));
    v->rows.push_back(make_row(numbers));
    v->file[it.key()] = codeembeds::make_stored(std::move(numbers));
  }
  v->all_unsettled = true;
  Locked l(lock_);
  Agent& a = agent(agent_id);
  a.storage.make_dir();
  a.data = std::move(v);
  return save(a, false);
}

std::optional<std::vector<double>> LocalEmbedbank::add_vector(const std::string& agent_id,
                                                              const std::string& entry_id,
                                                              const std::string& text) {
  try {
    Embedding e = embedder_->embed(text);
    // A failed embedding gives zeros: storing them would hide the memory
    // from every later search and batch, so nothing is stored.
    if (all_zero(e.values)) {
      diag_err("[Embedbank] Failed to add vector: the embedding service gave no vector");
      return std::nullopt;
    }
    NumberList numbers;
    numbers.values = e.values;
    Row row = make_row(numbers);
    Locked l(lock_);
    Agent& a = agent(agent_id);
    Vectors& v = writable(a);
    a.storage.make_dir();
    bool appended = put(v, entry_id, codeembeds::make_stored(std::move(numbers)), std::move(row));
    if (!save(a, appended)) return std::nullopt;
    return std::move(e.values);
  } catch (const std::exception& e) {
    diag_err(std::string("[Embedbank] Failed to add vector: ") + e.what());
    return std::nullopt;
  }
}

int64_t LocalEmbedbank::add_vectors_batch(const std::string& agent_id, const Json& entries) {
  if (entries.empty()) return 0;
  // Which entries need a vector, from the vectors stored now; the embedding
  // calls run without the lock.
  std::vector<std::pair<std::string, std::string>> todo;  // id, text
  {
    Snapshot s = snapshot(agent_id);
    std::unordered_map<std::string, bool> seen;
    for (const Json& entry : entries) {
      const Json* id = record_get(entry, "id");
      if (!id || !py_truthy(*id)) continue;
      if (!id->is_string()) throw_type(std::string("entry_id must be str, not ") + py_type_name(*id));
      const std::string& key = id->get_ref<const std::string&>();
      if (s->file.count(key) || seen.count(key)) continue;
      const Json& text = record_text_value(entry);
      if (!py_truthy(text)) continue;
      if (!text.is_string()) throw_type(std::string("text must be str, not ") + py_type_name(text));
      seen.emplace(key, true);
      todo.emplace_back(key, text.get_ref<const std::string&>());
    }
  }
  std::vector<std::pair<std::string, NumberList>> embedded;
  for (const auto& [id, text] : todo) {
    try {
      Embedding e = embedder_->embed(text);
      if (all_zero(e.values)) throw Error(ErrorKind::Runtime, "the embedding service gave no vector");
      NumberList numbers;
      numbers.values = std::move(e.values);
      embedded.emplace_back(id, std::move(numbers));
    } catch (const std::exception& e) {
      diag_out("[Embedbank] Failed to embed " + id + ": " + e.what());
    }
  }
  if (embedded.empty()) return 0;
  int64_t added = 0;
  {
    Locked l(lock_);
    Agent& a = agent(agent_id);
    Vectors& v = writable(a);
    for (auto& [id, numbers] : embedded) {
      if (v.file.count(id)) continue;  // stored meanwhile by another writer
      Row row = make_row(numbers);
      put(v, id, codeembeds::make_stored(std::move(numbers)), std::move(row));
      ++added;
    }
    if (added == 0) return 0;
    a.storage.make_dir();
    if (!save(a, true)) return 0;
  }
  diag_err("[Embedbank] Added " + std::to_string(added) + " vectors for " + agent_id);
  return added;
}

embedding::VectorPtr LocalEmbedbank::get_vector(const std::string& agent_id, const std::string& entry_id) {
  Snapshot s = snapshot(agent_id);
  auto it = s->file.find(entry_id);
  if (it == s->file.end()) return nullptr;
  return s->rows[static_cast<size_t>(it - s->file.begin())].vec;
}

bool LocalEmbedbank::delete_vector(const std::string& agent_id, const std::string& entry_id) {
  Locked l(lock_);
  Agent& a = agent(agent_id);
  if (!current(a)->file.count(entry_id)) return false;
  Vectors& v = writable(a);
  auto it = v.file.find(entry_id);
  size_t pos = static_cast<size_t>(it - v.file.begin());
  v.file.erase(it);
  v.rows.erase(v.rows.begin() + static_cast<std::ptrdiff_t>(pos));
  for (size_t& u : v.unsettled)
    if (u > pos) --u;
    else if (u == pos) u = v.rows.size();  // gone: skipped when settling
  a.storage.make_dir();
  return save(a, false);
}

Json LocalEmbedbank::get_stats(const std::string& agent_id) {
  size_t count = snapshot(agent_id)->file.size();
  Json out = Json::object();
  out["agent_id"] = agent_id;
  out["vector_count"] = static_cast<int64_t>(count);
  out["dimension"] = embedder_->dimension();
  out["cache_size"] = embedder_->cache_size();
  return out;
}

void LocalEmbedbank::clear_vectors(const std::string& agent_id) {
  {
    Locked l(lock_);
    Agent& a = agent(agent_id);
    a.storage.remove();
    a.data.reset();
  }
  diag_err("[Embedbank] Cleared vectors for " + agent_id);
}

VectorStorage::WriteStats LocalEmbedbank::write_stats() {
  Locked l(lock_);
  VectorStorage::WriteStats total;
  for (const auto& [k, a] : agents_) {
    const auto& s = a->storage.write_stats();
    total.seconds += s.seconds;
    total.full_writes += s.full_writes;
    total.appends += s.appends;
  }
  return total;
}

Json LocalEmbedbank::keyword_search(std::string_view query, const Json& memories, int64_t top_k) const {
  return embedbank::keyword_search(query, memories, top_k);
}

EmbedbankPtr get_embedbank(std::string_view root_path) {
  return slot().get_or_create([&] { return std::make_shared<LocalEmbedbank>(root_path); });
}

void reset_embedbank() { slot().reset(); }

EmbedbankPtr peek_embedbank() { return slot().peek(); }

}  // namespace vm::embedbank
