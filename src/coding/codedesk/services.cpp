/*
 * Connects the real services to the ports the Codedesk uses. make_native_services builds the
 * context store, the vector index, ingestion, code search and the file system over one root path;
 * desk_services then wraps each in a thin adapter that converts between the port's JSON calls and
 * the service's typed calls. make_codefinder gives the search closures that read contexts, records
 * and vectors from the store and index, and keeps one vector source per agent for each snapshot.
 */
#include "coding/codedesk/services.hpp"

#include <mutex>
#include <unordered_map>

#include "base/errors.hpp"
#include "base/fork_guard.hpp"
#include "coding/codedesk/records.hpp"
#include "outside/chunkvault/coding_context_store.hpp"
#include "outside/splitwork/chunker.hpp"
#include "outside/splitwork/language.hpp"

namespace vm::codedesk {
namespace {

// The agent's code vectors as the code search reads them.
class SnapshotVectors final : public codefinder::VectorSource {
 public:
  explicit SnapshotVectors(codeembeds::VectorSnapshot snap) : snap_(std::move(snap)) {}
  // Answers a vector only when the snapshot holds a non-empty list of numbers under the key;
  // missing or null entries, other kinds and empty lists all look absent to the search.
  std::optional<std::span<const double>> find(std::string_view key) const override {
    auto it = snap_->find(std::string(key));
    if (it == snap_->end() || !it->second || !it->second->is_numbers()) return std::nullopt;
    const auto& values = it->second->numbers.values;
    if (values.empty()) return std::nullopt;
    return std::span<const double>(values);
  }

 private:
  codeembeds::VectorSnapshot snap_;
};

struct CodeembedsAdapter final : CodeembedsPort {
  std::shared_ptr<codeembeds::Codeembeds> index;
  std::optional<int64_t> delete_vectors(const std::string& agent_id, const Json& hash_ids) override {
    // Keeps the port's rule that hash_ids must be a list; non-string entries inside it are then
    // dropped, not rejected.
    if (!hash_ids.is_array()) throw_type(std::string("hash_ids must be list, not ") + py_type_name(hash_ids));
    std::vector<std::string> ids;
    for (const Json& h : hash_ids)
      if (h.is_string()) ids.push_back(h.get<std::string>());  // other kinds name no vector
    return index->remove_vectors(agent_id, ids);
  }
  bool retire_vectors(const std::string& agent_id, const Json& unused,
                      const std::function<bool(const std::string&)>& named) override {
    std::vector<std::string> ids;
    for (const Json& h : unused)
      if (h.is_string()) ids.push_back(h.get<std::string>());  // other kinds name no vector
    // Running out of memory is rethrown as it is; any other Error means nothing changed, and it is
    // logged and answered as false, like a failed save.
    try {
      return index->retire_vectors(agent_id, ids, named);
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const Error& e) {
      // The folder could not be locked or made: nothing changed, which the
      // caller hears as a failed save, as from remove_vectors.
      Logger(codeembeds::kLoggerName).error(std::string("[Codeembeds] Failed to save vectors: ") + error_text(e));
      return false;
    }
  }
};

struct CodeingestAdapter final : CodeingestPort {
  std::shared_ptr<codeingest::Codeingest> ingest;
  Json process_file_chunks(const std::string& agent_id, const std::string& file_path, const Json& chunks,
                           const std::string& language, const std::optional<Json>& source,
                           const BeforeStore<std::vector<Json>>& before_store,
                           const codeembeds::ReadyVectors* ready) override {
    // The argument order differs from the port's: an empty text fills the fifth place, and source
    // moves after before_store.
    return ingest->process_file_chunks(agent_id, file_path, chunks, language, "", before_store, source, ready);
  }
  codeembeds::ReadyVectors embed_ahead(const std::string& agent_id, const Json& chunks) override {
    return ingest->embed_ahead(agent_id, chunks);
  }
};

struct CodefinderAdapter final : CodefinderPort {
  std::shared_ptr<codefinder::Codefinder> finder;
  Json search(const std::string& agent_id, const std::string& query, int64_t top_k,
              const std::optional<Json>& file_paths) override {
    // The search always gets 0.55 as its fourth argument; an absent file filter is passed as JSON
    // null.
    return finder->search(agent_id, query, top_k, 0.55, file_paths ? *file_paths : Json());
  }
};

struct CodefoldersAdapter final : CodefoldersPort {
  std::shared_ptr<outside::Codefolders> folders;
  Json list_dir(const std::string& agent_id, const std::string& path) override {
    return folders->list_dir(agent_id, path);
  }
  Json commit_snapshot(const std::string& agent_id, const std::string& message,
                       const BeforeStore<std::string>& before_store) override {
    // The id as JSON is made before the snapshot is written: after it,
    // nothing is made that could run out of memory.
    Json made;
    auto sha = folders->commit_snapshot(agent_id, message, [&](const std::string& id) {
      made = id;
      if (before_store) before_store(id);
    });
    // A false sha gives null even if the callback already set made; a true sha whose callback
    // never ran gives null too, as made stays null.
    return sha ? std::move(made) : Json();
  }
  Json get_diff(const std::string& agent_id, const std::string& a, const std::string& b) override {
    auto diff = folders->get_diff(agent_id, a, b);
    return diff ? *diff : Json();
  }
};

struct NativeEngine final : ChunkEnginePort {
  Json detect_language(const std::string& file_path) override { return outside::detect_language(file_path); }
  std::vector<Json> chunk_file(const Json& language, const std::string& content,
                               const std::string& file_path) override {
    // A non-text language fails in as_text before any chunker is looked up.
    return outside::Splitwork::get_chunker(as_text(language, "language")).chunk_file(content, file_path);
  }
};

}  // namespace

std::shared_ptr<codefinder::Codefinder> make_codefinder(std::shared_ptr<ICodingContextStore> store,
                                                        std::shared_ptr<codeembeds::Codeembeds> vectors) {
  codefinder::CodefinderServices s;
  s.load_contexts = [store](const std::string& agent_id) { return store->file_contexts_snapshot(agent_id); };
  s.load_records = [store](const std::string& agent_id) { return store->file_context_records(agent_id); };
  // The same source object for as long as the index hands back the same
  // snapshot, so the code search keeps the search data it built over it.
  struct LastSource {
    ForkGuardedMutex mu;
    std::unordered_map<std::string, std::pair<codeembeds::VectorSnapshot, std::shared_ptr<const SnapshotVectors>>>
        by_agent;
  };
  // Shared by every copy of the load_vectors closure; holds, for each agent, the last snapshot and
  // its wrapper, guarded by its own mutex.
  auto last = std::make_shared<LastSource>();
  s.load_vectors = [vectors, last](const std::string& agent_id) -> std::shared_ptr<const codefinder::VectorSource> {
    // The snapshot is loaded before the lock is taken, so loading from the index does not hold up
    // other agents' lookups.
    codeembeds::VectorSnapshot snap = vectors->load_vectors(agent_id);
    std::lock_guard lock(last->mu);
    auto& slot = last->by_agent[agent_id];
    // A new wrapper is built only when the snapshot differs from the cached one or no wrapper
    // exists yet; otherwise the same object is returned, so the search can reuse data built over
    // it.
    if (slot.first != snap || !slot.second) slot = {snap, std::make_shared<SnapshotVectors>(snap)};
    return slot.second;
  };
  auto embedder = vectors->embedder();
  s.embed = [embedder](const std::string& text) -> std::vector<double> {
    codeembeds::EmbeddedVector v = embedder->embed(text);
    // Any bad entry type or other kind in the query embedding is a type error; only a list of
    // numbers reaches the search.
    if (!v.bad_type.empty() || v.other) throw Error(ErrorKind::Type, "query embedding is not a list of numbers");
    return std::move(v.numbers);
  };
  return std::make_shared<codefinder::Codefinder>(std::move(s));
}

NativeServices make_native_services(const std::string& root_path) {
  NativeServices n;
  // The store is kept as its concrete type so that its root_path and load_agent_data can be used
  // for the file system below.
  auto store = std::make_shared<chunkvault::CodingContextStore>(root_path);
  n.store = store;
  n.vectors = std::make_shared<codeembeds::Codeembeds>(root_path);
  n.ingest = std::make_shared<codeingest::Codeingest>(n.store, n.vectors);
  n.finder = make_codefinder(n.store, n.vectors);
  // Codefolders gets the store's root and a callback that loads the agent's "file_contexts" data
  // from the store.
  n.folders = std::make_shared<outside::Codefolders>(store->root_path(), [store](const std::string& agent_id) {
    return store->load_agent_data(agent_id, "file_contexts");
  });
  return n;
}

std::shared_ptr<ChunkEnginePort> native_chunk_engine() { return std::make_shared<NativeEngine>(); }

DeskServices desk_services(const NativeServices& native) {
  DeskServices s;
  s.store = native.store;
  s.data_root = native.vectors->root_path();
  auto index = std::make_shared<CodeembedsAdapter>();
  index->index = native.vectors;
  s.vectors = index;
  auto ingest = std::make_shared<CodeingestAdapter>();
  ingest->ingest = native.ingest;
  s.ingest = ingest;
  auto finder = std::make_shared<CodefinderAdapter>();
  finder->finder = native.finder;
  s.finder = finder;
  auto folders = std::make_shared<CodefoldersAdapter>();
  folders->folders = native.folders;
  s.folders = folders;
  s.engine = native_chunk_engine();
  return s;
}

}  // namespace vm::codedesk
