// Flow path lookup over map forms: a symbol index given as nested node maps
// ({"key", "value", "left", "right"}) and a flow tree given as nested node
// maps ({"id", "type", "content", "line", "children"}).
//
// The walks are written once, over an adapter, so they run on JSON values in
// the core and directly on the caller's Python objects in the binding (which
// reads only the nodes a walk visits, as a lookup should). Both walks are
// loops with explicit stacks, so any depth works; a node that holds itself
// (only a caller's own objects can) stops the walk with RecursionError, where
// the recursive walk in Python would end, instead of looping for ever.
//
// Adapter A provides:
//   using Value;                            // a handle to one value
//   static void gate_map(const Value&, const char* name);          // exactly a map
//   static bool gate_map_or_null_empty(const Value&, const char* name);  // true: null or {}
//   static Value get(const Value& map, const char* key);   // KeyError when missing
//   static bool has(const Value& map, const char* key);
//   static bool equals_text(const Value&, const std::string&);
//   static bool text_less(const std::string& key, const Value& other);  // key < other, TypeError
//   static std::vector<Value> iterate(const Value&);       // Python iteration
//   static std::string gate_text(const Value&, const char* name);
//   static void check_list_result(const Value&, const char* operation);  // list or null
//   static Value make_step(const Value& type, const Value& content, const Value& line);
//   static const void* identity(const Value&);  // the object itself; nullptr: cannot recur
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/errors.hpp"
#include "base/json.hpp"

namespace vm::flowtree {

// The "value" of the index node whose key equals `key`, unchanged, or an
// empty list (nullopt) when the walk ends at a missing node.
template <class A>
std::optional<typename A::Value> search_bst_dict(typename A::Value node, const std::string& key) {
  std::unordered_set<const void*> seen;
  for (;;) {
    if (const void* id = A::identity(node); id && !seen.insert(id).second) throw_recursion("");
    if (A::gate_map_or_null_empty(node, "node")) return std::nullopt;
    typename A::Value k = A::get(node, "key");
    if (A::equals_text(k, key)) {
      typename A::Value v = A::get(node, "value");
      A::check_list_result(v, "_search_bst_dict");
      return v;
    }
    node = A::text_less(key, k) ? A::get(node, "left") : A::get(node, "right");
  }
}

// The steps from `root` down to the first node, depth-first in pre-order,
// whose "id" equals `target_id`, each step {"type", "content", "line"},
// after the steps of `prefix`; nullopt when no node matches.
template <class A>
std::optional<std::vector<typename A::Value>> find_path_to_node(const typename A::Value& root,
                                                                const std::string& target_id,
                                                                std::vector<typename A::Value> prefix = {}) {
  using V = typename A::Value;
  struct Frame {
    std::vector<V> children;
    size_t next = 0;
    const void* id = nullptr;
  };
  std::unordered_set<const void*> open;  // the nodes on the current path
  std::vector<V> path = std::move(prefix);
  std::vector<Frame> stack;
  // Visits one node: returns true when it is the target.
  auto visit = [&](const V& node) {
    A::gate_map(node, "current_node");
    path.push_back(A::make_step(A::get(node, "type"), A::get(node, "content"), A::get(node, "line")));
    if (A::equals_text(A::get(node, "id"), target_id)) return true;
    Frame f;
    f.id = A::identity(node);
    if (f.id && !open.insert(f.id).second) throw_recursion("");
    if (A::has(node, "children")) f.children = A::iterate(A::get(node, "children"));
    stack.push_back(std::move(f));
    return false;
  };
  if (visit(root)) return path;
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next < top.children.size()) {
      V child = top.children[top.next++];
      if (visit(child)) return path;
      continue;
    }
    if (top.id) open.erase(top.id);
    stack.pop_back();
    path.pop_back();
  }
  return std::nullopt;
}

// Every path to a node listed under `query` in the index, in id order; ids
// with no node in the tree are skipped.
template <class A>
std::vector<std::vector<typename A::Value>> retrieve_path(const typename A::Value& tree_data,
                                                          const typename A::Value& index_data,
                                                          const std::string& query) {
  std::vector<std::vector<typename A::Value>> paths;
  auto ids = search_bst_dict<A>(index_data, query);
  if (!ids) return paths;
  for (const auto& id : A::iterate(*ids)) {
    std::string target = A::gate_text(id, "target_id");
    if (auto p = find_path_to_node<A>(tree_data, target)) paths.push_back(std::move(*p));
  }
  return paths;
}

// The adapter over JSON values (pointers into a document the caller keeps).
struct JsonPathAdapter {
  using Value = Json;
  static void gate_map(const Json& v, const char* name);
  static bool gate_map_or_null_empty(const Json& v, const char* name);
  static Json get(const Json& map, const char* key);
  static bool has(const Json& map, const char* key);
  static bool equals_text(const Json& v, const std::string& s);
  static bool text_less(const std::string& key, const Json& other);
  static std::vector<Json> iterate(const Json& v);
  static std::string gate_text(const Json& v, const char* name);
  static void check_list_result(const Json& v, const char* operation);
  static Json make_step(const Json& type, const Json& content, const Json& line);
  static const void* identity(const Json&) { return nullptr; }  // a document holds no cycle
};

// The language named by a file's extension: "python", "javascript",
// "typescript", "html", else "other".
std::string detect_language(std::string_view file_path);

}  // namespace vm::flowtree
