#include "coding/codeembeds/codeembeds.hpp"

#include <cerrno>
#include <unistd.h>
#include <unordered_set>

#include "base/clock.hpp"
#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/text.hpp"

namespace vm::codeembeds {
namespace {

// The store's mutex plus the diagnostics hold: log lines emitted under the
// lock are delivered once it is released. The hold is declared first so it
// ends after the unlock: delivering calls into Python, which must never
// happen under the store's mutex.
struct Locked {
  explicit Locked(std::recursive_mutex& m) : lock(m) {}
  DiagHold hold;
  std::unique_lock<std::recursive_mutex> lock;
};

StoredVectorPtr from_embedded(EmbeddedVector e) {
  if (!e.bad_type.empty())
    throw_type("_to_list must return list or None, not " + e.bad_type);
  if (e.other) return make_stored(*e.other);
  return make_stored(std::move(e.numbers));
}

}  // namespace

Codeembeds::Codeembeds(std::string_view root_path, std::shared_ptr<ICodeEmbedder> embedder)
    : root_path_(py_path_absolute(root_path)) {
  embedder_ = embedder ? std::move(embedder)
                       : std::make_shared<ClientEmbedder>(
                             embedding::get_embedding_client(cache_directory()));
}

std::string Codeembeds::cache_directory() const { return path_join(root_path_, ".embedding_cache"); }

std::string Codeembeds::agent_path(std::string_view agent_id) const {
  std::string agents = path_join(root_path_, "agents");
  std::string safe = safe_agent_id(agent_id);
  return safe.empty() ? agents : path_join(agents, safe);
}

std::string Codeembeds::vectors_path(std::string_view agent_id) const {
  return path_join(agent_path(agent_id), "vectors.json");
}

Codeembeds::Agent& Codeembeds::agent(const std::string& agent_id) {
  std::string safe = safe_agent_id(agent_id);
  auto it = agents_.find(safe);
  if (it != agents_.end()) return *it->second;
  auto a = std::make_unique<Agent>();
  a->dir = agent_path(agent_id);
  a->path = path_join(a->dir, "vectors.json");
  return *agents_.emplace(safe, std::move(a)).first->second;
}

VectorMap& Codeembeds::loaded(Agent& a) {
  if (a.cached) return a.map;
  a.map.clear();
  a.snapshot.reset();
  a.in_sync = false;
  try {
    std::optional<FileBytes> text = read_file_bytes_if_exists(a.path);
    if (!text) {
      a.move_aside_first = false;
      return a.map;
    }
    ParseOutcome outcome = parse_vector_file(text->view(), a.map);
    a.cached = true;
    // A file cut short by an interrupted append still holds a torn tail:
    // keep it aside when the next save replaces it.
    a.move_aside_first = outcome == ParseOutcome::Recovered;
  } catch (const std::exception& e) {
    a.map.clear();
    a.move_aside_first = true;
    log_.error(std::string("[Codeembeds] Failed to load vectors: ") + e.what());
  }
  return a.map;
}

bool Codeembeds::save(Agent& a, bool appended_only) {
  a.snapshot.reset();
  make_dirs(a.dir);  // a failure here reaches the caller
  try {
    if (a.move_aside_first && py_exists(a.path)) move_aside(a.path);
    a.move_aside_first = false;
    bool grow = appended_only && a.in_sync && a.saved_count <= a.map.size() &&
                stamp_of(a.path) == std::optional<FileStamp>(a.stamp);
    double started = perf_ms();
    if (!grow) {
      a.stamp = write_vector_file(a.path, a.map);
      ++write_stats_.full_writes;
    } else if (a.saved_count < a.map.size()) {
      a.stamp = append_vector_file(a.path, a.map, a.saved_count, a.stamp.size);
      ++write_stats_.appends;
    }
    write_stats_.seconds += (perf_ms() - started) / 1000.0;
    a.in_sync = true;
    a.saved_count = a.map.size();
    a.cached = true;
    return true;
  } catch (const std::exception& e) {
    a.in_sync = false;
    log_.error(std::string("[Codeembeds] Failed to save vectors: ") + e.what());
    // A map that was not the cached one is held nowhere after a failed save.
    if (!a.cached) a.map.clear();
    return false;
  }
}

VectorSnapshot Codeembeds::load_vectors(const std::string& agent_id) {
  Locked l(lock_);
  Agent& a = agent(agent_id);
  VectorMap& m = loaded(a);
  if (!a.cached) return std::make_shared<const VectorMap>(m);
  if (!a.snapshot) a.snapshot = std::make_shared<const VectorMap>(m);
  return a.snapshot;
}

void Codeembeds::save_vectors(const std::string& agent_id, VectorMap vectors) {
  Locked l(lock_);
  Agent& a = agent(agent_id);
  bool was_cached = a.cached;
  VectorMap old = std::move(a.map);
  a.map = std::move(vectors);
  if (!save(a, false)) {
    a.map = std::move(old);
    a.cached = was_cached;
  }
}

StoredVectorPtr Codeembeds::add_vector(const std::string& agent_id, const std::string& hash_id,
                                       const std::string& text) {
  try {
    StoredVectorPtr v = from_embedded(embedder_->embed(text));
    // A failed embedding gives zeros: hand them back, but keep them out of
    // the index so the chunk is embedded again next time.
    if (v->is_numbers() && all_zero(*v)) return v;
    add_vector_raw(agent_id, hash_id, v);
    return v;
  } catch (const std::exception& e) {
    log_.error("[Codeembeds] Failed to add vector for " + hash_id + ": " + e.what());
    return nullptr;
  }
}

void Codeembeds::add_vector_raw(const std::string& agent_id, const std::string& hash_id,
                                StoredVectorPtr vector) {
  Locked l(lock_);
  Agent& a = agent(agent_id);
  VectorMap& m = loaded(a);
  auto it = m.find(hash_id);
  bool appended = it == m.end();
  if (appended)
    m.insert({hash_id, std::move(vector)});
  else
    it.value() = std::move(vector);
  save(a, appended);
}

StoredVectorPtr Codeembeds::get_vector(const std::string& agent_id, const std::string& hash_id) {
  Locked l(lock_);
  VectorMap& m = loaded(agent(agent_id));
  auto it = m.find(hash_id);
  return it == m.end() ? nullptr : it->second;
}

bool Codeembeds::has_vector(const std::string& agent_id, const std::string& hash_id) {
  StoredVectorPtr v = get_vector(agent_id, hash_id);
  return v && v->truthy();
}

VectorMap Codeembeds::get_vectors_batch(const std::string& agent_id,
                                        const std::vector<std::string>& hash_ids) {
  Locked l(lock_);
  VectorMap& m = loaded(agent(agent_id));
  VectorMap out;
  for (const auto& id : hash_ids) {
    auto it = m.find(id);
    if (it != m.end()) out.insert({id, it->second});
  }
  return out;
}

bool Codeembeds::delete_vector(const std::string& agent_id, const std::string& hash_id) {
  Locked l(lock_);
  Agent& a = agent(agent_id);
  VectorMap& m = loaded(a);
  auto it = m.find(hash_id);
  if (it == m.end()) return false;
  m.erase(it);
  save(a, false);
  return true;
}

int64_t Codeembeds::delete_vectors(const std::string& agent_id,
                                   const std::vector<std::string>& hash_ids) {
  if (hash_ids.empty()) return 0;
  Locked l(lock_);
  Agent& a = agent(agent_id);
  VectorMap& m = loaded(a);
  std::unordered_set<std::string> gone;
  for (const auto& id : hash_ids)
    if (m.count(id)) gone.insert(id);
  if (gone.empty()) return 0;
  // One filtering pass keeps the order (an erase per id would be quadratic).
  VectorMap kept;
  kept.reserve(m.size() - gone.size());
  for (auto& [k, v] : m)
    if (!gone.count(k)) kept.insert({k, v});
  m = std::move(kept);
  save(a, false);
  return static_cast<int64_t>(gone.size());
}

void Codeembeds::clear_vectors(const std::string& agent_id) {
  Locked l(lock_);
  Agent& a = agent(agent_id);
  if (py_exists(a.path) && ::unlink(a.path.c_str()) != 0) throw_os(errno, a.path);
  a.cached = false;
  a.map.clear();
  a.snapshot.reset();
  a.in_sync = false;
  a.saved_count = 0;
  a.move_aside_first = false;
}

Json Codeembeds::get_stats(const std::string& agent_id) {
  Locked l(lock_);
  VectorMap& m = loaded(agent(agent_id));
  int64_t dimension = 0;
  if (!m.empty()) {
    const StoredVector& first = *m.begin()->second;
    if (first.is_numbers()) {
      dimension = static_cast<int64_t>(first.numbers.values.size());
    } else {
      const Json& v = *first.other;
      if (v.is_string())
        dimension = static_cast<int64_t>(cp_len(v.get_ref<const std::string&>()));
      else if (v.is_array() || v.is_object())
        dimension = static_cast<int64_t>(v.size());
      else
        throw_type(std::string("object of type '") + py_type_name(v) + "' has no len()");
    }
  }
  Json out = Json::object();
  out["agent_id"] = agent_id;
  out["vector_count"] = static_cast<int64_t>(m.size());
  out["dimension"] = dimension;
  return out;
}

}  // namespace vm::codeembeds

namespace vm::codeembeds {

Codeembeds::WriteStats Codeembeds::write_stats() {
  Locked l(lock_);
  return write_stats_;
}

}  // namespace vm::codeembeds
