#include "memory/embedbank/embedbank.hpp"

#include <cmath>
#include <unordered_set>

#include "base/diag.hpp"
#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "memory/embedbank/keyword_scorer.hpp"
#include "memory/embedbank/memory_record.hpp"
#include "memory/embedding/vector_json.hpp"
#include "store/agent_layout.hpp"
#include "store/process_slot.hpp"

namespace vm::embedbank {
namespace {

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

// An integer element a double may hold only approximately (from 2**53 on).
bool holds_inexact_int(const NumberList& n) {
  for (size_t i = 0; i < n.is_int.size(); ++i)
    if (n.is_int[i] && std::fabs(n.values[i]) >= 9007199254740992.0) return true;
  return false;
}

store::ProcessSlot<LocalEmbedbank>& slot() {
  static store::ProcessSlot<LocalEmbedbank> s;
  return s;
}

}  // namespace

LocalEmbedbank::LocalEmbedbank(std::string_view root_path, std::shared_ptr<IMemoryEmbedder> embedder, bool auto_embed)
    : root_path_(py_path_absolute(root_path)), auto_embed_(auto_embed) {
  embedder_ = embedder ? std::move(embedder)
                       : std::make_shared<ClientMemoryEmbedder>(embedding::get_embedding_client(cache_directory()));
  make_dirs(root_path_);
}

std::string LocalEmbedbank::cache_directory() const { return path_join(root_path_, ".embedding_cache"); }

std::string LocalEmbedbank::agent_path(std::string_view agent_id) const {
  return store::agent_dir(root_path_, agent_id);
}

std::string LocalEmbedbank::vectors_path(std::string_view agent_id) const {
  return store::agent_file(root_path_, agent_id, "vectors.json");
}

LocalEmbedbank::Agent& LocalEmbedbank::agent(const std::string& agent_id) {
  std::string safe = safe_agent_id(agent_id);
  std::lock_guard<std::mutex> g(lock_);
  auto it = agents_.find(safe);
  if (it != agents_.end()) return *it->second;
  auto a = std::make_unique<Agent>(vectors_path(agent_id), root_path_);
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

store::VectorEntriesSnapshot LocalEmbedbank::load_entries(Agent& a) {
  store::VectorEntriesSnapshot entries = a.file.snapshot();
  // The shared file reads a JSON null as an empty map; for this store a
  // null file is a failed read like any other value that is not an object.
  if (entries->empty())
    if (auto text = read_file_if_exists(a.file.path()); text && json_loads(*text).is_null())
      throw_type("vector file holds null, not an object");
  return entries;
}

LocalEmbedbank::Snapshot LocalEmbedbank::snapshot(const std::string& agent_id) {
  Agent& a = agent(agent_id);
  store::VectorEntriesSnapshot entries;
  try {
    entries = load_entries(a);
  } catch (const std::exception& e) {
    diag_err(std::string("[Embedbank] Failed to load vectors: ") + e.what());
    auto empty = std::make_shared<Vectors>();
    empty->entries = std::make_shared<const store::VectorEntries>();
    return empty;
  }
  std::lock_guard<std::mutex> g(a.mutex);
  if (a.vectors && a.vectors->entries == entries) return a.vectors;
  // Rows of entries that did not change are reused.
  std::unordered_map<const store::VectorEntry*, size_t> before;
  if (a.vectors)
    for (size_t i = 0; i < a.vectors->rows.size(); ++i)
      before.emplace((a.vectors->entries->begin() + static_cast<std::ptrdiff_t>(i))->second.get(), i);
  auto v = std::make_shared<Vectors>();
  v->entries = entries;
  v->rows.reserve(entries->size());
  for (const auto& [k, entry] : *entries) {
    auto it = before.find(entry.get());
    v->rows.push_back(it != before.end() ? a.vectors->rows[it->second] : make_row(entry->numbers));
  }
  a.good = store::file_stamp(a.file.path());
  a.vectors = v;
  return v;
}

void LocalEmbedbank::report_bad_file(Agent& a) {
  {
    std::lock_guard<std::mutex> g(a.mutex);
    if (store::file_stamp(a.file.path()) == a.good) return;
  }
  try {
    load_entries(a);
    std::lock_guard<std::mutex> g(a.mutex);
    a.good = store::file_stamp(a.file.path());
  } catch (const std::exception& e) {
    diag_err(std::string("[Embedbank] Failed to load vectors: ") + e.what());
  }
}

bool LocalEmbedbank::update(Agent& a, const std::function<void(store::KeyedVectorFile::Changes&)>& fn,
                            const std::vector<std::pair<std::string, store::VectorEntryPtr>>& puts) {
  std::vector<std::pair<std::string, store::VectorEntryPtr>> unsettled;
  {
    std::lock_guard<std::mutex> g(a.mutex);
    unsettled.swap(a.unsettled);
  }
  try {
    a.file.update([&](store::KeyedVectorFile::Changes& c) {
      // What the last save wrote as given is written now as the stored
      // vector's elements.
      for (const auto& [id, entry] : unsettled) {
        auto it = c.entries().find(id);
        if (it != c.entries().end() && it->second == entry)
          c.put(id, store::make_vector_entry(embedding::to_number_list(*make_row(entry->numbers).vec)));
      }
      fn(c);
    });
  } catch (const std::exception& e) {
    diag_err(std::string("[Embedbank] Failed to save vectors: ") + e.what());
    std::lock_guard<std::mutex> g(a.mutex);
    a.unsettled.insert(a.unsettled.end(), unsettled.begin(), unsettled.end());
    return false;
  }
  std::lock_guard<std::mutex> g(a.mutex);
  a.good = store::file_stamp(a.file.path());
  for (const auto& [id, entry] : puts)
    if (!same_numbers(entry->numbers, embedding::to_number_list(*make_row(entry->numbers).vec)))
      a.unsettled.emplace_back(id, entry);
  return true;
}

Json LocalEmbedbank::load_vectors(const std::string& agent_id) {
  Snapshot s = snapshot(agent_id);
  Json out = Json::object();
  for (const auto& [k, entry] : *s->entries) {
    const NumberList& numbers = entry->numbers;
    if (holds_inexact_int(numbers)) {
      out[k] = json_loads(entry->text);  // the text keeps such integers exactly
      continue;
    }
    Json list = Json::array();
    for (size_t j = 0; j < numbers.values.size(); ++j) {
      if (!numbers.is_int.empty() && numbers.is_int[j]) list.push_back(static_cast<int64_t>(numbers.values[j]));
      else list.push_back(numbers.values[j]);
    }
    out[k] = std::move(list);
  }
  return out;
}

bool LocalEmbedbank::save_vectors(const std::string& agent_id, const Json& vectors) {
  std::vector<std::pair<std::string, store::VectorEntryPtr>> puts;
  for (auto it = vectors.begin(); it != vectors.end(); ++it)
    puts.emplace_back(it.key(), store::make_vector_entry(
                                    embedding::to_number_list(*embedding::vector_from_json(it.value(), "data"))));
  return update(
      agent(agent_id),
      [&](store::KeyedVectorFile::Changes& c) {
        c.clear();
        for (const auto& [id, entry] : puts) c.put(id, entry);
      },
      puts);
}

std::optional<std::vector<double>> LocalEmbedbank::add_vector(const std::string& agent_id, const std::string& entry_id,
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
    make_row(numbers);  // what create_vector would refuse fails here, before any change
    store::VectorEntryPtr entry = store::make_vector_entry(std::move(numbers));
    Agent& a = agent(agent_id);
    report_bad_file(a);
    if (!update(a, [&](store::KeyedVectorFile::Changes& c) { c.put(entry_id, entry); }, {{entry_id, entry}}))
      return std::nullopt;
    return std::move(e.values);
  } catch (const std::exception& e) {
    diag_err(std::string("[Embedbank] Failed to add vector: ") + e.what());
    return std::nullopt;
  }
}

int64_t LocalEmbedbank::add_vectors_batch(const std::string& agent_id, const Json& entries) {
  if (entries.empty()) return 0;
  // Which entries need a vector, from the vectors stored now; the embedding
  // calls run without any lock.
  std::vector<std::pair<std::string, std::string>> todo;  // id, text
  {
    Snapshot s = snapshot(agent_id);
    std::unordered_set<std::string> seen;
    for (const Json& entry : entries) {
      const Json* id = record_get(entry, "id");
      if (!id || !py_truthy(*id)) continue;
      if (!id->is_string()) throw_type(std::string("entry_id must be str, not ") + py_type_name(*id));
      const std::string& key = id->get_ref<const std::string&>();
      if (s->entries->count(key) || seen.count(key)) continue;
      const Json& text = record_text_value(entry);
      if (!py_truthy(text)) continue;
      if (!text.is_string()) throw_type(std::string("text must be str, not ") + py_type_name(text));
      seen.insert(key);
      todo.emplace_back(key, text.get_ref<const std::string&>());
    }
  }
  std::vector<std::pair<std::string, store::VectorEntryPtr>> embedded;
  for (const auto& [id, text] : todo) {
    try {
      Embedding e = embedder_->embed(text);
      if (all_zero(e.values)) throw Error(ErrorKind::Runtime, "the embedding service gave no vector");
      NumberList numbers;
      numbers.values = std::move(e.values);
      make_row(numbers);
      embedded.emplace_back(id, store::make_vector_entry(std::move(numbers)));
    } catch (const std::exception& e) {
      diag_out("[Embedbank] Failed to embed " + id + ": " + e.what());
    }
  }
  if (embedded.empty()) return 0;
  int64_t added = 0;
  std::vector<std::pair<std::string, store::VectorEntryPtr>> puts;
  bool saved = update(agent(agent_id), [&](store::KeyedVectorFile::Changes& c) {
    added = 0;
    puts.clear();
    for (const auto& [id, entry] : embedded) {
      if (c.entries().count(id)) continue;  // stored meanwhile by another writer
      c.put(id, entry);
      puts.emplace_back(id, entry);
      ++added;
    }
  });
  if (!saved || added == 0) return 0;
  {
    Agent& a = agent(agent_id);
    std::lock_guard<std::mutex> g(a.mutex);
    for (const auto& [id, entry] : puts)
      if (!same_numbers(entry->numbers, embedding::to_number_list(*make_row(entry->numbers).vec)))
        a.unsettled.emplace_back(id, entry);
  }
  diag_err("[Embedbank] Added " + std::to_string(added) + " vectors for " + agent_id);
  return added;
}

embedding::VectorPtr LocalEmbedbank::get_vector(const std::string& agent_id, const std::string& entry_id) {
  Snapshot s = snapshot(agent_id);
  auto it = s->entries->find(entry_id);
  if (it == s->entries->end()) return nullptr;
  return s->rows[static_cast<size_t>(it - s->entries->begin())].vec;
}

bool LocalEmbedbank::delete_vector(const std::string& agent_id, const std::string& entry_id) {
  if (!snapshot(agent_id)->entries->count(entry_id)) return false;
  bool erased = false;
  bool saved = update(agent(agent_id), [&](store::KeyedVectorFile::Changes& c) { erased = c.erase(entry_id); });
  return saved && erased;
}

Json LocalEmbedbank::get_stats(const std::string& agent_id) {
  size_t count = snapshot(agent_id)->entries->size();
  Json out = Json::object();
  out["agent_id"] = agent_id;
  out["vector_count"] = static_cast<int64_t>(count);
  out["dimension"] = embedder_->dimension();
  out["cache_size"] = embedder_->cache_size();
  return out;
}

void LocalEmbedbank::clear_vectors(const std::string& agent_id) {
  Agent& a = agent(agent_id);
  a.file.remove();
  {
    std::lock_guard<std::mutex> g(a.mutex);
    a.vectors.reset();
    a.unsettled.clear();
    a.good.reset();
  }
  diag_err("[Embedbank] Cleared vectors for " + agent_id);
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
