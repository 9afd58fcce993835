// The agent memory database as the folder view and the session desk call it,
// for any Python object that answers the store's calls (ours, or a store the
// host hands in). Each call takes the GIL for itself; the core calls it
// without the GIL and without holding a project mutex. Errors the object
// raises reach the caller as the original exception.
#pragma once
#include <optional>
#include <string>

#include "common.hpp"
#include "foreign_error.hpp"
#include "memory/folderview/recall_port.hpp"
#include "memory/sessiondesk/recallbase_port.hpp"
#include "recallbase_binding.hpp"

namespace vmpy {

// Adapts any Python object that has the store's method names to RecallPort. Each override takes
// the GIL, builds Python arguments, calls the method of the same name on store_ (ensure_agent,
// log_activity and documents_in_file_order use other names) and turns the answer into Json. The
// call runs inside foreign(), so whatever the object raises leaves as that same exception.
class PyRecall final : public vm::memory::RecallPort {
 public:
  // The reference is taken by value and kept for the adapter's whole life. Nothing is called on
  // the object here, so a store that lacks a method fails only when that method is first used.
  explicit PyRecall(nb::object store) : store_(std::move(store)) {}
  // The core may drop its last port on a thread that does not hold the GIL. The reference is
  // therefore handed to release_with_gil rather than left to the member's own destructor, which
  // would change the reference count without the GIL.
  ~PyRecall() override {
    vmpy::release_with_gil(store_);
  }
  const nb::object& object() const { return store_; }

  vm::Json list_memories(const std::string& agent, const std::optional<std::string>& filter, int64_t limit,
                         int64_t offset) override {
    // Only this listing forwards a real offset. The three below pass 0, which listing() leaves out
    // of the keyword arguments, so their store methods need no offset parameter.
    return listing("list_memories", agent, filter, limit, offset);
  }
  vm::Json list_documents(const std::string& agent, const std::optional<std::string>& filter, int64_t limit) override {
    return listing("list_documents", agent, filter, limit, 0);
  }
  vm::Json list_checkpoints(const std::string& agent, const std::optional<std::string>& filter,
                            int64_t limit) override {
    return listing("list_checkpoints", agent, filter, limit, 0);
  }
  vm::Json list_logs(const std::string& agent, const std::optional<std::string>& filter, int64_t limit) override {
    return listing("list_logs", agent, filter, limit, 0);
  }
  vm::Json list_agents() override { return call("list_agents"); }

  // The store's own record-file reader when it has one; otherwise its
  // unfiltered document listing.
  vm::Json documents_in_file_order(const std::string& agent) override {
    // The GIL is held across both the attribute test and the call. A store with _load_agent_data
    // gets (agent, "documents"). Any other store gets list_documents(agent, None,
    // limit=kWholeList): the None sits in the filter's position, so no folder is filtered.
    vmpy::Gil gil;
    return foreign([&] {
      if (has_attr(store_, "_load_agent_data"))
        return to_json(store_.attr("_load_agent_data")(to_pystr(agent), to_pystr("documents")));
      return to_json(store_.attr("list_documents")(to_pystr(agent), nb::none(),
                                                   nb::arg("limit") = nb::int_(vm::memory::kWholeList)));
    });
  }

  vm::Json get_memory_by_id(const std::string& a, const std::string& id) override {
    return call("get_memory_by_id", a, id);
  }
  vm::Json get_document_by_id(const std::string& a, const std::string& id) override {
    return call("get_document_by_id", a, id);
  }
  vm::Json get_checkpoint_by_id(const std::string& a, const std::string& id) override {
    return call("get_checkpoint_by_id", a, id);
  }
  vm::Json get_log_by_id(const std::string& a, const std::string& id) override {
    return call("get_log_by_id", a, id);
  }

  vm::Json add_memory(const vm::memory::NewMemory& m) override {
    vmpy::Gil gil;
    return foreign([&] {
      // Only agent_id and content are always sent. Each optional field the caller left unset is
      // left out of the call, so the store's own default applies instead of an explicit None.
      nb::dict kw = new_dict();
      kw["agent_id"] = to_pystr(m.agent_id);
      kw["content"] = from_json(m.content);
      // Example: a NewMemory with topic unset and importance 0.7 gives kw an "importance" entry
      // and no "topic" key at all.
      auto put = [&](const char* name, const std::optional<vm::Json>& v) {
        if (v) kw[name] = from_json(*v);
      };
      put("memory_type", m.memory_type);
      put("lossless_restatement", m.lossless_restatement);
      put("keywords", m.keywords);
      put("persons", m.persons);
      put("entities", m.entities);
      put("topic", m.topic);
      put("importance", m.importance);
      put("metadata", m.metadata);
      return to_json(store_.attr("add_memory")(**kw));
    });
  }
  vm::Json add_document(const std::string& agent, const std::string& filename, const std::string& content,
                        const std::string& folder, const vm::Json& metadata) override {
    vmpy::Gil gil;
    return foreign([&] {
      return to_json(
          store_.attr("add_document")(nb::arg("agent_id") = to_pystr(agent), nb::arg("filename") = to_pystr(filename),
                                      nb::arg("content") = to_pystr(content), nb::arg("folder") = to_pystr(folder),
                                      nb::arg("metadata") = from_json(metadata)));
    });
  }
  vm::Json create_checkpoint(const std::string& agent, const std::string& name, const std::string& type,
                             const std::string& description, const vm::Json& metadata) override {
    vmpy::Gil gil;
    return foreign([&] {
      // The C++ parameter type is sent under the name checkpoint_type. Every argument goes by
      // name, so the store's parameter order does not matter.
      return to_json(store_.attr("create_checkpoint")(
          nb::arg("agent_id") = to_pystr(agent), nb::arg("name") = to_pystr(name),
          nb::arg("checkpoint_type") = to_pystr(type), nb::arg("description") = to_pystr(description),
          nb::arg("metadata") = from_json(metadata)));
    });
  }

  // The ids to delete arrive as Json values, not strings, and go through py_arg like every other
  // argument.
  vm::Json delete_memory(const std::string& a, const vm::Json& id) override {
    return call("delete_memory", a, id);
  }
  vm::Json delete_document(const std::string& a, const vm::Json& id) override {
    return call("delete_document", a, id);
  }
  vm::Json delete_checkpoint(const std::string& a, const vm::Json& id) override {
    return call("delete_checkpoint", a, id);
  }
  vm::Json delete_log(const std::string& a, const vm::Json& id) override {
    return call("delete_log", a, id);
  }

  vm::Json count_memories(const std::string& a, const std::optional<std::string>& f) override {
    return count("count_memories", a, f);
  }
  vm::Json count_documents(const std::string& a, const std::optional<std::string>& f) override {
    return count("count_documents", a, f);
  }
  vm::Json count_checkpoints(const std::string& a, const std::optional<std::string>& f) override {
    return count("count_checkpoints", a, f);
  }
  vm::Json count_logs(const std::string& a, const std::optional<std::string>& f) override {
    return count("count_logs", a, f);
  }

  // Both call the store's underscore methods and ignore the answer. _log_activity gets seven
  // positional strings and no details, so the store's own default for details applies.
  void ensure_agent(const std::string& agent) override { call("_ensure_agent", agent); }
  void log_activity(const std::string& agent, const std::string& log_type, const std::string& action,
                    const std::string& resource_type, const std::string& resource_id, const std::string& actor_type,
                    const std::string& actor_id) override {
    call("_log_activity", agent, log_type, action, resource_type, resource_id, actor_type, actor_id);
  }
  vm::Json search_memory(const std::string& agent, const std::string& query, int64_t top_k) override {
    return call("search_memory", agent, query, top_k);
  }
  vm::Json get_agent_stats(const std::string& agent) override { return call("get_agent_stats", agent); }
  vm::Json export_memories(const std::string& agent) override { return call("export_memories", agent); }
  vm::Json import_memories(const std::string& agent, const vm::Json& data, const std::string& mode) override {
    // The bundle goes over as a new Python object made from the Json, not as the caller's original
    // dict. Anything the store writes into that object is never seen by the caller of this port.
    vmpy::Gil gil;
    return foreign(
        [&] { return to_json(store_.attr("import_memories")(to_pystr(agent), from_json(data), to_pystr(mode))); });
  }

 private:
  // The store's method `name` called with `args` (C++ values, made Python
  // objects once the GIL is held).
  template <typename... Args>
  vm::Json call(const char* name, const Args&... args) {
    // The GIL is taken first because py_arg makes Python objects. The conversion runs inside
    // foreign(), so a conversion error takes the same path as an error raised by the store method.
    vmpy::Gil gil;
    return foreign([&] { return to_json(store_.attr(name)(py_arg(args)...)); });
  }
  // The filter goes second by position, the limit (and a non-zero offset)
  // by name.
  vm::Json listing(const char* name, const std::string& agent, const std::optional<std::string>& filter, int64_t limit,
                   int64_t offset) {
    // Example: list_memories with filter "episodic", limit 50 and offset 10 calls
    // store.list_memories(agent, "episodic", limit=50, offset=10). list_documents with no filter
    // and limit 20 calls store.list_documents(agent, limit=20).
    vmpy::Gil gil;
    return foreign([&] {
      nb::list args = new_list();
      args.append(to_pystr(agent));
      if (filter) args.append(to_pystr(*filter));
      nb::dict kw = new_dict();
      kw["limit"] = nb::int_(limit);
      if (offset != 0) kw["offset"] = nb::int_(offset);
      // The positional list becomes a tuple for star-unpacking, so its length (one or two) decides
      // how many positional parameters the store receives.
      return to_json(store_.attr(name)(*nb::tuple(args), **kw));
    });
  }
  vm::Json count(const char* name, const std::string& agent, const std::optional<std::string>& filter) {
    // An absent filter is left out entirely rather than sent as None. Example: count_documents
    // with folder "knowledge" calls store.count_documents(agent, "knowledge"); with no folder it
    // calls store.count_documents(agent).
    if (filter) return call(name, agent, *filter);
    return call(name, agent);
  }

  // The adapter's only state. It is set once by the constructor, never reassigned, read under the
  // GIL by every call and let go in the destructor.
  nb::object store_;
};

// The port for a store object: our own store is called directly, without the
// GIL; any other object through PyRecall.
inline std::shared_ptr<vm::memory::RecallPort> recall_port_for(nb::handle store) {
  // try_cast succeeds for an object that wraps PyRecallbase. Its core is then called directly
  // through recallbase_port, with no GIL and no trip through Python.
  PyRecallbase* ours = nullptr;
  if (nb::try_cast<PyRecallbase*>(store, ours) && ours) return vm::memory::recallbase_port(ours->core);
  // Any other object, or a cast that yields a null pointer, gets a PyRecall. nb::borrow takes a
  // new reference for it, because the handle owns none.
  return std::make_shared<PyRecall>(nb::borrow(store));
}

}  // namespace vmpy
