#include "memory/embedbank/embedbank.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <unistd.h>
#include <unordered_set>

#include "base/diag.hpp"
#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "memory/embedbank/keyword_scorer.hpp"
#include "memory/embedbank/memory_record.hpp"
#include "memory/embedding/vector_json.hpp"
#include "memory/replaced_vectors.hpp"
#include "store/agent_layout.hpp"
#include "store/process_slot.hpp"
#include "base/stop_point.hpp"

namespace vm::embedbank {
namespace {

store::ProcessSlot<LocalEmbedbank>& slot() {
  static store::ProcessSlot<LocalEmbedbank>& s = *new store::ProcessSlot<LocalEmbedbank>();
  return s;
}

// The folder stores, by absolute root. Held weakly: a store lives while
// someone uses it, and an expired entry is dropped when another is entered.
struct FolderStore {
  std::weak_ptr<LocalEmbedbank> bank;
  unsigned long generation = 0;  // the fork count it was made at
};

ForkGuardedMutex g_folder_stores_mutex;
std::unordered_map<std::string, FolderStore>& folder_stores() {
  static std::unordered_map<std::string, FolderStore>& m = *new std::unordered_map<std::string, FolderStore>();
  return m;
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
  std::lock_guard g(lock_);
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
  r.exact = embedding::number_list_is_elements(numbers);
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
  } catch (const std::bad_alloc&) {
    throw;  // a load that ran out of memory is MemoryError, never an empty store
  } catch (const std::exception& e) {
    diag_err(std::string("[Embedbank] Failed to load vectors: ") + e.what());
    auto empty = std::make_shared<Vectors>();
    empty->entries = std::make_shared<const store::VectorEntries>();
    return empty;
  }
  std::lock_guard g(a.mutex);
  if (a.vectors && a.vectors->entries == entries) return a.vectors;
  // Rows of entries that did not change are reused.
  std::unordered_map<const store::VectorEntry*, size_t> before;
  if (a.vectors)
    for (size_t i = 0; i < a.vectors->rows.size(); ++i)
      before.emplace((a.vectors->entries->begin() + static_cast<std::ptrdiff_t>(i))->second.get(), i);
  auto v = std::make_shared<Vectors>();
  v->entries = entries;
  v->rows.reserve(entries->size());
  // Every entry of the snapshot is held as a vector from now on.
  a.unsettled.clear();
  for (const auto& [k, entry] : *entries) {
    auto it = before.find(entry.get());
    v->rows.push_back(it != before.end() ? a.vectors->rows[it->second] : make_row(entry->numbers));
    if (!v->rows.back().exact) a.unsettled.emplace(k, entry);
  }
  a.good = store::stamp_if_known(a.file.path());
  a.vectors = v;
  return v;
}

void LocalEmbedbank::report_bad_file(Agent& a) {
  {
    // No file has nothing to report, and a file with the stamp it had when
    // last read well loads well; any other file is loaded. A stat that fails
    // is the caller's error: two unknown stamps are never taken for equal.
    const std::optional<store::FileStamp> now = store::file_stamp(a.file.path());
    std::lock_guard g(a.mutex);
    if (!now || now == a.good) return;
  }
  try {
    load_entries(a);
    std::lock_guard g(a.mutex);
    a.good = store::stamp_if_known(a.file.path());
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    diag_err(std::string("[Embedbank] Failed to load vectors: ") + e.what());
  }
}

LocalEmbedbank::Held LocalEmbedbank::held(Agent& a) {
  Held h;
  h.reads = a.file.reads();
  return h;
}

bool LocalEmbedbank::update(Agent& a, const Held& before,
                            const std::function<bool(store::KeyedVectorFile::Changes&)>& fn, const EntryList& puts,
                            const memory::MemorySource& from) {
  // How the unsettled entries change with the call: all of them anew after
  // a read of the file, else those the call replaced or removed go and
  // those it put as numbers a vector rounds come. Made inside the change,
  // applied after it without allocating.
  using Unsettled = std::unordered_map<std::string, store::VectorEntryPtr>;
  std::optional<Unsettled> all;
  std::vector<std::pair<std::string, const store::VectorEntry*>> gone;
  Unsettled added;
  try {
    const bool folder_there = a.file.update([&](store::KeyedVectorFile::Changes& c) {
      all.reset();
      gone.clear();
      added.clear();
      memory::drop_unheld_memories(c, from);
      const bool changed = fn(c);
      if (c.reads() != before.reads) {
        // This call read the file: its entries are saved as the file gave
        // them, and held as vectors from now on.
        all.emplace();
        for (const auto& [id, entry] : c.entries())
          if (!embedding::number_list_is_elements(entry->numbers)) all->emplace(id, entry);
        return;
      }
      if (!changed) return;
      auto holds = [&](const std::string& id, const store::VectorEntryPtr& entry) {
        auto it = c.entries().find(id);
        return it != c.entries().end() && it->second == entry;
      };
      // Entries the call did not change stay as the file holds them, those
      // held as vectors too (still handed out as their elements): the change
      // is appended, never a rewrite of every entry a search loaded.
      for (const auto& [id, entry] : puts)
        if (holds(id, entry) && !embedding::number_list_is_elements(entry->numbers)) added.emplace(id, entry);
      std::lock_guard g(a.mutex);
      auto check = [&](const std::string& id, const store::VectorEntryPtr& entry) {
        if (!holds(id, entry)) gone.emplace_back(id, entry.get());
      };
      if (c.puts_only() && a.unsettled.size() <= c.entries().size()) {
        // Only the keys put changed: an update costs what it changed, not
        // every entry a search loaded. (Entries a rewrite drops as no
        // memory's go once the table outgrows the file, below.)
        for (const std::string& id : c.put_keys())
          if (auto it = a.unsettled.find(id); it != a.unsettled.end()) check(it->first, it->second);
      } else {
        for (const auto& [id, entry] : a.unsettled) check(id, entry);
      }
      a.unsettled.reserve(a.unsettled.size() + added.size());
    }, from.folder);
    if (!folder_there) return false;
  } catch (const std::bad_alloc&) {
    throw;  // out of memory before the file changed: MemoryError, never a failed save
  } catch (const std::exception& e) {
    diag_err(std::string("[Embedbank] Failed to save vectors: ") + e.what());
    return false;
  }
  std::lock_guard g(a.mutex);
  a.good = store::stamp_if_known(a.file.path());
  if (all) {
    a.unsettled = std::move(*all);
    return true;
  }
  for (const auto& [id, entry] : gone)
    if (auto it = a.unsettled.find(id); it != a.unsettled.end() && it->second.get() == entry) a.unsettled.erase(it);
  try {
    a.unsettled.merge(added);
  } catch (...) {
    // No memory for the table: the cache is dropped, read again next time.
    a.vectors.reset();
    a.unsettled.clear();
  }
  return true;
}

Json LocalEmbedbank::load_vectors(const std::string& agent_id) {
  // A load served by the file gives its numbers as they stand; entries this
  // store already held as vectors give their vectors' elements.
  std::unordered_set<const store::VectorEntry*> cached;
  {
    Agent& a = agent(agent_id);
    std::lock_guard g(a.mutex);
    for (const auto& [id, entry] : a.unsettled) cached.insert(entry.get());
  }
  Snapshot s = snapshot(agent_id);
  Json out = Json::object();
  // The snapshot's keys are unique, so each entry is appended without the
  // linear key lookup of ordered_json's operator[] (a load of N entries
  // would take N^2 / 2 key comparisons).
  auto& members = out.get_ref<Json::object_t&>();
  members.reserve(s->entries->size());
  size_t i = 0;
  for (const auto& [k, entry] : *s->entries) {
    const Row& row = s->rows[i++];
    if (cached.count(entry.get())) members.emplace_back(k, number_list_json(embedding::to_number_list(*row.vec)));
    else if (entry->text_only_exact) members.emplace_back(k, json_loads(entry->text));
    else members.emplace_back(k, number_list_json(entry->numbers));
  }
  return out;
}

bool LocalEmbedbank::save_vectors(const std::string& agent_id, const Json& vectors) {
  // Written as given, each list as json.dumps writes it; what create_vector
  // refuses fails before anything changes.
  EntryList puts;
  for (auto it = vectors.begin(); it != vectors.end(); ++it) {
    embedding::number_list_from_json(it.value(), "data");
    puts.emplace_back(it.key(), store::make_vector_entry(it.value()));
  }
  Agent& a = agent(agent_id);
  return update(
      a, held(a),
      [&](store::KeyedVectorFile::Changes& c) {
        c.clear();
        for (const auto& [id, entry] : puts) c.put(id, entry);
        return true;
      },
      puts);
}

std::optional<std::vector<double>> LocalEmbedbank::add_vector(const std::string& agent_id, const std::string& entry_id,
                                                              const std::string& text, const memory::MemorySource& from,
                                                              const BeforeStore<std::vector<double>>& before_store) {
  // A failure of the embedding or of the save is printed and answered as
  // nullopt; the hook runs between the two, outside their guards, so that
  // what it throws reaches the caller. Running out of memory is MemoryError,
  // with nothing stored.
  const auto printed = [](const std::exception& e) {
    diag_err(std::string("[Embedbank] Failed to add vector: ") + e.what());
  };
  std::vector<double> values;
  store::VectorEntryPtr entry;
  try {
    Embedding e = embedder_->embed(text);
    // A failed embedding gives zeros: storing them would hide the memory
    // from every later search and batch, so nothing is stored.
    if (embedding_failed(e)) {
      diag_err("[Embedbank] Failed to add vector: the embedding service gave no vector");
      drop_replaced(agent_id, entry_id, text, from);
      return std::nullopt;
    }
    NumberList numbers;
    numbers.values = e.values;
    make_row(numbers);  // what create_vector would refuse fails here, before any change
    entry = store::make_vector_entry(std::move(numbers));
    values = std::move(e.values);
  } catch (const std::bad_alloc&) {
    // MemoryError; a memory's new text left without its vector still loses
    // the old text's.
    drop_replaced(agent_id, entry_id, text, from);
    throw;
  } catch (const std::exception& e) {
    printed(e);
    drop_replaced(agent_id, entry_id, text, from);
    return std::nullopt;
  }
  if (before_store) before_store(values);
  try {
    Agent& a = agent(agent_id);
    Held before = held(a);
    report_bad_file(a);
    auto put = [&](store::KeyedVectorFile::Changes& c) {
      // A memory changed since its text was read: the writer of its new
      // text stores that text's vector.
      if (from.texts && !from.texts->holds(entry_id, text)) return false;
      c.put(entry_id, entry);
      return true;
    };
    if (!update(a, before, put, {{entry_id, entry}}, from)) return std::nullopt;
    return values;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    printed(e);
    return std::nullopt;
  }
}

void LocalEmbedbank::drop_replaced(const std::string& agent_id, const std::string& entry_id, const std::string& text,
                                   const memory::MemorySource& from) {
  if (!from.replaces || !from.texts) return;
  try {
    Agent& a = agent(agent_id);
    update(
        a, held(a),
        [&](store::KeyedVectorFile::Changes& c) { return memory::erase_replaced(c, entry_id, text, from); },
        {}, from);
  } catch (const std::exception& e) {
    // A step after the memory's change is stored: told, never raised.
    tell_failure({"[Embedbank] Failed to remove vector"}, e);
  }
}

int64_t LocalEmbedbank::add_vectors_batch(const std::string& agent_id, const Json& entries,
                                          const memory::MemorySource& from,
                                          const BeforeStore<std::vector<Json>>& before_store) {
  if (entries.empty()) return 0;
  Agent& a = agent(agent_id);
  Held before = held(a);
  // Which entries may need a vector, from the vectors stored now; the
  // embedding calls run without any lock. An id given twice is embedded
  // again only when its earlier entry failed, so a later entry's text is
  // checked only when it is reached.
  struct Todo {
    std::string id;
    const Json* text;
    bool repeat;  // an earlier entry has the same id
  };
  std::vector<Todo> todo;
  {
    Snapshot s = snapshot(agent_id);
    std::unordered_set<std::string> seen;
    for (const Json& entry : entries) {
      const Json* id = record_get(entry, "id");
      if (!id || !py_truthy(*id)) continue;
      if (!id->is_string()) throw_type(std::string("entry_id must be str, not ") + py_type_name(*id));
      const std::string& key = id->get_ref<const std::string&>();
      if (s->entries->count(key)) continue;
      const Json& text = record_text_value(entry);
      if (!py_truthy(text)) continue;
      const bool repeat = !seen.insert(key).second;
      if (!repeat && !text.is_string()) throw_type(std::string("text must be str, not ") + py_type_name(text));
      todo.push_back({key, &text, repeat});
    }
  }
  EntryList embedded;
  std::vector<const std::string*> texts;  // each embedded entry's text
  std::unordered_set<std::string> done;
  for (const Todo& t : todo) {
    stop_point();  // nothing is stored before the loop ends
    if (done.count(t.id)) continue;
    if (!t.text->is_string()) throw_type(std::string("text must be str, not ") + py_type_name(*t.text));
    try {
      Embedding e = embedder_->embed(t.text->get_ref<const std::string&>());
      if (embedding_failed(e)) throw Error(ErrorKind::Runtime, "the embedding service gave no vector");
      NumberList numbers;
      numbers.values = std::move(e.values);
      make_row(numbers);
      embedded.emplace_back(t.id, store::make_vector_entry(std::move(numbers)));
      texts.push_back(&t.text->get_ref<const std::string&>());
      done.insert(t.id);
    } catch (const std::bad_alloc&) {
      throw;  // MemoryError with nothing stored, never a text left without its vector
    } catch (const std::exception& e) {
      diag_out("[Embedbank] Failed to embed " + t.id + ": " + e.what());
    }
  }
  if (embedded.empty()) return 0;
  if (before_store) before_store(count_answers(static_cast<int64_t>(embedded.size())));
  int64_t added = 0;
  EntryList puts;
  bool saved = update(
      a, before,
      [&](store::KeyedVectorFile::Changes& c) {
        added = 0;
        puts.clear();
        for (size_t i = 0; i < embedded.size(); ++i) {
          const auto& [id, entry] = embedded[i];
          if (c.entries().count(id)) continue;  // stored meanwhile by another writer
          // A memory changed since its text was read: the writer of its new
          // text stores that text's vector.
          if (from.texts && !from.texts->holds(id, *texts[i])) continue;
          c.put(id, entry);
          puts.emplace_back(id, entry);
          ++added;
        }
        return added > 0;
      },
      puts, from);
  if (!saved || added == 0) return 0;
  char count[24];
  tell({"[Embedbank] Added ", std::string_view(count, std::to_chars(count, count + sizeof count, added).ptr - count),
        " vectors for ", agent_id});
  return added;
}

embedding::VectorPtr LocalEmbedbank::get_vector(const std::string& agent_id, const std::string& entry_id) {
  Snapshot s = snapshot(agent_id);
  auto it = s->entries->find(entry_id);
  if (it == s->entries->end()) return nullptr;
  return s->rows[static_cast<size_t>(it - s->entries->begin())].vec;
}

bool LocalEmbedbank::delete_vector(const std::string& agent_id, const std::string& entry_id) {
  Agent& a = agent(agent_id);
  Held before = held(a);
  if (!snapshot(agent_id)->entries->count(entry_id)) return false;
  bool erased = false;
  bool saved = update(a, before, [&](store::KeyedVectorFile::Changes& c) { return erased = c.erase(entry_id); });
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
    std::lock_guard g(a.mutex);
    a.vectors.reset();
    a.unsettled.clear();
    a.good.reset();
  }
  tell({"[Embedbank] Cleared vectors for ", agent_id});
}

Json LocalEmbedbank::keyword_search(std::string_view query, const Json& memories, int64_t top_k) const {
  return embedbank::keyword_search(query, memories, top_k);
}

EmbedbankPtr folder_embedbank(std::string_view root_path) {
  std::string root = py_path_absolute(root_path);
  DiagHold hold;  // lines printed while building wait for the unlock
  std::lock_guard g(g_folder_stores_mutex);
  auto& stores = folder_stores();
  if (auto it = stores.find(root); it != stores.end() && it->second.generation == fork_generation())
    if (EmbedbankPtr bank = it->second.bank.lock()) return bank;
  // Built under the lock, so that two first callers of one folder share one
  // store; a build that throws enters nothing.
  auto bank = std::make_shared<LocalEmbedbank>(root);
  std::erase_if(stores, [](const auto& e) { return e.second.bank.expired(); });
  stores.insert_or_assign(root, FolderStore{bank, fork_generation()});
  return bank;
}

EmbedbankPtr get_embedbank(std::string_view root_path) {
  return slot().get_or_create([&] { return folder_embedbank(root_path); });
}

void reset_embedbank() { slot().reset(); }

EmbedbankPtr peek_embedbank() { return slot().peek(); }

}  // namespace vm::embedbank
