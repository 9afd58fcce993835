// The agent memory database's vector store and retriever, reached through
// the Python modules velmora_mcp.zonvik.embedbank and .blendseek, imported
// on first use so that a missing or blocked module (sys.modules[name] =
// None) takes the store's "not available" paths. An ImportError for a module
// that is not installed becomes an Error of kind Import; any other Python
// error reaches the core as a ForeignError carrying the original exception.
//
// Each call takes the GIL for itself; the core calls with no lock held.
#pragma once
#include <nanobind/stl/shared_ptr.h>

#include <memory>
#include <optional>
#include <string>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "common.hpp"
#include "foreign_error.hpp"
#include "memory/blendseek/blendseek.hpp"
#include "memory/recallbase/ports.hpp"
#include "module_imports.hpp"

namespace vmpy {

namespace rb = vm::recallbase;

// Runs a call into Python (GIL held): an ImportError for a module that is
// not installed (module_imports.hpp) becomes the core's Import error (the
// caller then goes on without the module); anything else, a failed import
// of an installed module included, goes through foreign() as that call's
// error.
template <typename F>
auto import_guarded(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (nb::python_error& e) {
    if (e.matches(PyExc_ImportError) && !found_after_all(e))
      throw vm::Error(vm::ErrorKind::Import, str_utf8(e.value()));
    return foreign([&]() -> decltype(f()) { throw; });
  }
}

// `from <module> import <name>`.
inline nb::object import_name(const char* module, const char* name) {
  nb::object mod = import_installed(module);
  if (!has_attr(mod, name))
    throw vm::Error(vm::ErrorKind::Import, std::string("cannot import name '") + name + "' from '" + module + "'");
  return mod.attr(name);
}

// The records as the Python list a foreign service is handed; GIL held.
inline nb::list memory_list(const rb::MemoryRefs& memories) {
  nb::list out = new_list();
  for (const vm::Json* m : memories) out.append(from_json(*m));
  return out;
}

template <typename F>
vm::Json call_json(F&& f) {
  return foreign([&] { return to_json(f()); });
}

// The methods through which the database writes memory vectors (the search
// stores those it computes for records that had none).
inline constexpr const char* kVectorWrites[] = {"add_vector", "add_vectors_batch", "semantic_search"};

// `bank` as our own vector store when its writes are ours: an object of our
// class, or of a class of the host's made from it that overrides none of
// kVectorWrites (on the class or the object itself); else nullptr. Such a
// store is called directly, so that it writes into the held folder only
// (ports.hpp); one whose writing methods are its own is called as it stands.
// Asked once per store obtained (get_embedbank); GIL held.
inline std::shared_ptr<vm::embedbank::LocalEmbedbank> own_embedbank(const nb::object& bank) {
  std::shared_ptr<vm::embedbank::LocalEmbedbank> native;
  if (!nb::try_cast(bank, native) || !native) return nullptr;
  nb::handle ours = nb::type<vm::embedbank::LocalEmbedbank>();
  if (bank.type().is(ours)) return native;
  for (const char* name : kVectorWrites)
    if (!nb::getattr(bank.attr(name), "__func__", nb::none()).is(ours.attr(name))) return nullptr;
  return native;
}

// Whether `retriever` is one of ours searching a store other than `bank`;
// GIL held.
inline bool searches_another(const nb::object& retriever, const std::shared_ptr<vm::embedbank::LocalEmbedbank>& bank) {
  std::shared_ptr<vm::blendseek::Blendseek> native;
  if (!nb::try_cast(retriever, native) || !native) return false;
  auto* search = dynamic_cast<vm::blendseek::EmbedbankSearch*>(native->embedbank().get());
  return !search || search->bank() != bank;
}

class PyVectorStore final : public rb::VectorStorePort {
 public:
  // `native`: own_embedbank(bank). GIL held.
  PyVectorStore(nb::object bank, std::shared_ptr<vm::embedbank::LocalEmbedbank> native)
      : bank_(std::move(bank)), native_(std::move(native)) {}
  ~PyVectorStore() override {
    vmpy::release_with_gil(bank_);
  }
  const nb::object& object() const { return bank_; }
  const std::shared_ptr<vm::embedbank::LocalEmbedbank>& native() const { return native_; }

  vm::Json add_vector(const std::string& agent_id, const std::string& entry_id, const std::string& text,
                      const vm::memory::MemorySource& source) override {
    // Our own store is called directly, so that it writes into the held
    // folder only (ports.hpp).
    if (native_) {
      native_->add_vector(agent_id, entry_id, text, source);
      return nullptr;
    }
    vmpy::Gil gil;
    foreign([&] { return bank_.attr("add_vector")(to_pystr(agent_id), to_pystr(entry_id), to_pystr(text)); });
    return nullptr;  // the vector is not used
  }
  vm::Json semantic_search(const std::string& agent_id, const std::string& query, const rb::MemoryRefs& memories,
                           int64_t top_k, const vm::memory::MemorySource& source) override {
    // Our own store searches the records as they are, with no round trip
    // through Python objects.
    if (native_) {
      vm::embedbank::JsonRecords records(memories);
      records.source = source;
      auto hits = native_->try_semantic_rank(agent_id, query, records, 0.0, top_k);
      if (!hits) throw vm::Error(vm::ErrorKind::Runtime, "the query could not be embedded");
      return vm::embedbank::semantic_hits(records, *hits);
    }
    vmpy::Gil gil;
    return call_json([&] {
      return bank_.attr("semantic_search")(nb::arg("agent_id") = to_pystr(agent_id), nb::arg("query") = to_pystr(query),
                                           nb::arg("memories") = memory_list(memories), nb::arg("top_k") = top_k);
    });
  }
  vm::Json add_vectors_batch(const std::string& agent_id, const vm::Json& entries,
                             const vm::memory::MemorySource& source,
                             const vm::BeforeStore<std::vector<vm::Json>>& before_store) override {
    if (native_) return native_->add_vectors_batch(agent_id, entries, source, before_store);
    // The named exception to answering before the store: a store of another
    // kind tells its count only once it has stored, so the count is made
    // after. Should that run out of memory, the vectors stay: each is the
    // vector of a memory already stored, which a retry finds and does not
    // add twice.
    vmpy::Gil gil;
    return call_json([&] { return bank_.attr("add_vectors_batch")(to_pystr(agent_id), from_json(entries)); });
  }
  vm::Json get_stats(const std::string& agent_id) override {
    vmpy::Gil gil;
    return call_json([&] { return bank_.attr("get_stats")(to_pystr(agent_id)); });
  }

 private:
  nb::object bank_;
  std::shared_ptr<vm::embedbank::LocalEmbedbank> native_;  // when bank_'s writes are our own store's
};

class PyRetriever final : public rb::RetrieverPort {
 public:
  // GIL held. Whether the retriever is one of ours is asked here, once:
  // nanobind ends the process when the conversion to a shared pointer cannot
  // allocate, so no search makes it again.
  explicit PyRetriever(nb::object retriever) : retriever_(std::move(retriever)) {
    std::shared_ptr<vm::blendseek::Blendseek> native;
    if (nb::try_cast(retriever_, native) && native) {
      native_ = std::move(native);
      exactly_ours_ = retriever_.type().is(nb::type<vm::blendseek::Blendseek>());
    }
  }
  ~PyRetriever() override {
    vmpy::release_with_gil(retriever_);
  }
  const nb::object& object() const { return retriever_; }

  vm::Json retrieve(const std::string& agent_id, const std::string& query, const rb::MemoryRefs& memories,
                    int64_t top_k, const std::optional<rb::BlendWeights>& weights,
                    const vm::memory::MemorySource& source) override {
    // Our own retriever (exactly our class: a subclass may have its own
    // retrieve) answers directly, over the records as they are. It takes no
    // weights per call: for the caller's blend, a retriever for this call
    // only, over the same vector store with the same configuration but that
    // blend, answers instead.
    if (native_ && (weights || exactly_ours_)) {
      std::optional<vm::blendseek::Blendseek> once;
      if (weights) {
        auto config = std::make_shared<vm::blendseek::RetrievalConfig>(native_->config());
        config->semantic_weight = weights->semantic;
        config->keyword_weight = weights->keyword;
        once.emplace(native_->embedbank(), std::move(config));
      }
      vm::embedbank::JsonRecords records(memories);
      records.source = source;
      return (once ? *once : *native_).retrieve(agent_id, query, records, top_k);
    }
    vmpy::Gil gil;
    return call_json([&] {
      nb::object fn = retriever_.attr("retrieve");
      nb::object agent = to_pystr(agent_id), q = to_pystr(query), mems = memory_list(memories);
      if (!weights)
        return fn(nb::arg("agent_id") = agent, nb::arg("query") = q, nb::arg("memories") = mems,
                  nb::arg("top_k") = top_k);
      // Another retriever object is asked for the caller's blend by keyword.
      return fn(nb::arg("agent_id") = agent, nb::arg("query") = q, nb::arg("memories") = mems, nb::arg("top_k") = top_k,
                nb::arg("semantic_weight") = weights->semantic, nb::arg("keyword_weight") = weights->keyword);
    });
  }

 private:
  nb::object retriever_;
  std::shared_ptr<vm::blendseek::Blendseek> native_;  // when retriever_ is one of ours
  bool exactly_ours_ = false;
};

class PyVectorServices final : public rb::VectorServicesPort {
 public:
  static constexpr const char* kEmbedbank = "velmora_mcp.zonvik.embedbank";
  static constexpr const char* kBlendseek = "velmora_mcp.zonvik.blendseek";

  // What get_embedbank answers for this root (its first call fixes the
  // process-wide store). When that is our own store (own_embedbank) of
  // another folder, the store of this folder instead: a store keeps its
  // vectors under its own root, and this database's vectors belong in its
  // folder.
  std::shared_ptr<rb::VectorStorePort> get_embedbank(const std::string& root_path) override {
    vmpy::Gil gil;
    return import_guarded([&] {
      nb::object get = import_name(kEmbedbank, "get_embedbank");
      nb::object bank = get(nb::arg("root_path") = to_pystr(root_path));
      auto native = own_embedbank(bank);
      if (native && native->root_path() != vm::py_path_absolute(root_path)) {
        native = without_gil([&] { return vm::embedbank::folder_embedbank(root_path); });
        bank = nb::cast(native);
      }
      return std::make_shared<PyVectorStore>(std::move(bank), std::move(native));
    });
  }
  void load_retriever() override {
    vmpy::Gil gil;
    import_guarded([&] {
      import_name(kBlendseek, "get_retriever");
      import_name(kBlendseek, "RetrievalConfig");
      return 0;
    });
  }
  std::shared_ptr<rb::RetrieverPort> get_retriever(const std::shared_ptr<rb::VectorStorePort>& embedbank) override {
    vmpy::Gil gil;
    return import_guarded([&] {
      nb::object config = import_name(kBlendseek, "RetrievalConfig")(
          nb::arg("semantic_weight") = 0.6, nb::arg("keyword_weight") = 0.4, nb::arg("enable_reflection") = false);
      nb::object bank = nb::none();
      std::shared_ptr<vm::embedbank::LocalEmbedbank> native;
      if (auto* py = dynamic_cast<PyVectorStore*>(embedbank.get())) {
        bank = py->object();
        native = py->native();
      }
      auto own = [&] {
        return std::make_shared<PyRetriever>(
            nb::type<vm::blendseek::Blendseek>()(nb::arg("embedbank") = bank, nb::arg("config") = config));
      };
      // The process-wide retriever searches the process-wide store: over our
      // own store of another folder, a retriever of this database's own.
      if (native && native != vm::embedbank::peek_embedbank()) return own();
      nb::object get = import_name(kBlendseek, "get_retriever");
      nb::object retriever = get(nb::arg("embedbank") = bank, nb::arg("config") = config);
      // One made before over another store searches the wrong vectors.
      if (native && searches_another(retriever, native)) return own();
      return std::make_shared<PyRetriever>(std::move(retriever));
    });
  }
};

}  // namespace vmpy
