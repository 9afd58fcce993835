// velmora_mcp.zonvik_coding.flowtree: the code flow tree, its symbol index,
// path lookup and language detection.
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "coding/flowtree/bst_index.hpp"
#include "coding/flowtree/path_lookup.hpp"
#include "coding/flowtree/tree_builder.hpp"
#include "base/json_gates.hpp"
#include "common.hpp"

namespace vmpy {
namespace {

namespace ft = vm::flowtree;

// Converts a nested JSON value to Python without recursion, so flow trees
// of any depth convert.
nb::object deep_from_json(const vm::Json& root) {
  // Each frame is one open container: the source Json, the Python object being filled, and the
  // iterator to its next unread child.
  struct Frame {
    const vm::Json* json;
    nb::object out;
    vm::Json::const_iterator it;
  };
  // Makes the frame for a container. Callers check container() first, so each frame opened here
  // starts as an empty dict or list.
  auto open = [](const vm::Json& j) -> Frame {
    if (j.is_object()) return {&j, new_dict(), j.begin()};
    if (j.is_array()) return {&j, new_list(), j.begin()};
    return {&j, from_json(j), j.begin()};
  };
  auto container = [](const vm::Json& j) { return j.is_object() || j.is_array(); };
  // A scalar root needs no stack, and from_json does not recurse for scalars.
  if (!container(root)) return from_json(root);
  std::vector<Frame> stack;
  stack.push_back(open(root));
  // The loop has no depth limit of its own: nesting costs only stack entries, not C++ frames.
  // Conversion of a nested container by from_json itself would stop at vm::kMaxDepth.
  for (;;) {
    Frame& top = stack.back();
    // An exhausted iterator means the container is complete. It is moved out, popped, and attached
    // to its parent. The root, found when the stack empties, is the result.
    if (top.it == top.json->end()) {
      nb::object done = std::move(top.out);
      stack.pop_back();
      if (stack.empty()) return done;
      Frame& parent = stack.back();
      if (parent.json->is_object()) nb::borrow<nb::dict>(parent.out)[to_pystr(std::prev(parent.it).key())] = done;
      else nb::borrow<nb::list>(parent.out).append(done);
      continue;
    }
    const vm::Json& child = *top.it;
    bool is_object = top.json->is_object();
    // The key is read before the iterator advances, because afterwards it names the next child.
    std::string key = is_object ? top.it.key() : std::string();
    ++top.it;
    if (container(child)) {
      stack.push_back(open(child));
      continue;
    }
    if (is_object) nb::borrow<nb::dict>(top.out)[to_pystr(key)] = from_json(child);
    else nb::borrow<nb::list>(top.out).append(from_json(child));
  }
}

// The path-lookup walks over the caller's own dicts and lists.
struct PyPathAdapter {
  using Value = nb::object;
  // Only an exact dict passes. A dict subclass is refused here, unlike in to_json, which accepts
  // subclasses.
  static void gate_map(const nb::object& v, const char* name) {
    if (!PyDict_CheckExact(v.ptr())) raise_arg_type(name, "dict", v);
  }
  // Answers true for None and for an empty dict. The caller can then treat both alike, while any
  // other type raises TypeError.
  static bool gate_map_or_null_empty(const nb::object& v, const char* name) {
    if (v.is_none()) return true;
    if (!PyDict_CheckExact(v.ptr())) raise_arg_type(name, "dict or None", v);
    return PyDict_Size(v.ptr()) == 0;
  }
  // dict_item raises a lookup error itself rather than reporting absence. An absent key becomes a
  // vm::Error of kind Key naming the key.
  static nb::object get(const nb::object& map, const char* key) {
    PyObject* r = dict_item(map, key);
    if (!r) throw vm::Error(vm::ErrorKind::Key, key);
    return nb::borrow(r);
  }
  static bool has(const nb::object& map, const char* key) { return dict_item(map, key) != nullptr; }
  // A non-str never equals the text, and no error is raised for it.
  static bool equals_text(const nb::object& v, const std::string& s) {
    return nb::isinstance<nb::str>(v) && nb::cast<std::string>(v) == s;
  }
  // Ordering against a non-str raises the same TypeError text Python gives for '<' between str and
  // that type.
  static bool text_less(const std::string& key, const nb::object& other) {
    if (!nb::isinstance<nb::str>(other))
      throw vm::Error(vm::ErrorKind::Type,
                      "'<' not supported between instances of 'str' and '" + vmpy::pytype_name(other) + "'");
    return key.compare(nb::cast<std::string>(other)) < 0;
  }
  // Takes a reference to each item into a vector, so the walk holds what it read.
  static std::vector<nb::object> iterate(const nb::object& v) {
    std::vector<nb::object> out;
    for (nb::handle h : v) out.push_back(nb::borrow(h));
    return out;
  }
  static std::string gate_text(const nb::object& v, const char* name) { return arg_str(v, name); }
  static void check_list_result(const nb::object& v, const char* op) { check_result_list(v, op); }
  // The object's address serves as its identity, so two handles to one dict compare equal.
  static const void* identity(const nb::object& v) { return v.ptr(); }
  // Builds each path step as a dict with keys "type", "content" and "line", in that order.
  static nb::object make_step(const nb::object& type, const nb::object& content, const nb::object& line) {
    nb::dict d = new_dict();
    d["type"] = type;
    d["content"] = content;
    d["line"] = line;
    return d;
  }
};

// Copies a path's steps into a new Python list. The step objects themselves are shared, not
// copied.
nb::list path_list(const std::vector<nb::object>& steps) {
  nb::list out = new_list();
  for (auto& s : steps) out.append(s);
  return out;
}

// Writes each key's id list into `out`, replacing any existing entry for that key, and returns the
// same dict.
nb::dict flat_dict(const ft::FlatIndex& flat, nb::dict out) {
  for (const auto& [k, ids] : flat) out[to_pystr(k)] = nb::cast(ids);
  return out;
}

// Run once at module load through the registration at the end of the file.
void bind_flowtree(nb::module_& native) {
  nb::module_ m = native.def_submodule("flowtree", "Code flow tree, symbol index and path lookup");

  nb::class_<ft::FlowNode>(m, "FlowNode",
                           "One node of a code flow tree: a type (\"start\", \"processing\", \"end\", ...),\n"
                           "a text, a line number and its children. A node may be added to several\n"
                           "parents; ``to_dict`` reports a cycle as ValueError.")
      .def(nb::new_([](nb::handle node_type, nb::handle content, nb::handle line_number, nb::handle scope) {
             // Arguments are gated in the order line, type, content, scope. When several are
             // wrong, the line_number TypeError is the one raised.
             int64_t line = arg_int(line_number, "line_number");
             std::string t = arg_str(node_type, "node_type");
             std::string c = arg_str(content, "content");
             // scope_variables is converted to Json with the default NonJson::Refuse, so a value
             // with no JSON form raises TypeError. None passes a default-constructed Json.
             std::optional<vm::Json> s = arg_list_or_none(scope, "scope_variables");
             return std::make_shared<ft::FlowNode>(t, c, line, s ? *s : vm::Json());
           }),nb::arg("node_type").none(), nb::arg("content").none(), nb::arg("line_number").none(),
           nb::arg("scope_variables") = nb::none(),
           "A node of type ``node_type`` (str) with ``content`` (str) at ``line_number``\n"
           "(int); ``scope_variables`` is a list or None (empty). Its id is 8 characters of a new UUID.")
      .def_prop_ro("id", &ft::FlowNode::id, "The node's id (str).")
      .def_prop_ro("type", &ft::FlowNode::type, "The node's type (str).")
      .def_prop_ro("content", &ft::FlowNode::content, "The node's text (str).")
      .def_prop_ro("line_number", &ft::FlowNode::line_number, "The node's line (int).")
      .def_prop_ro(
          "parent_id",
          [](const ft::FlowNode& n) -> nb::object {
            // An unset parent id becomes None.
            return n.parent_id() ? nb::object(to_pystr(*n.parent_id())) : nb::none();
          },
          "The id of the node it was last added to, or None.")
      .def_prop_ro(
          "scope_variables", [](const ft::FlowNode& n) { return from_json(n.scope_variables()); },
          "The node's scope variables (a list).")
      .def_prop_ro(
          "children",
          [](const ft::FlowNode& n) {
            // A fresh list on every access, so changing it leaves the node's children untouched.
            nb::list out = new_list();
            for (const auto& c : n.children()) out.append(nb::cast(c));
            return out;
          },
          nb::for_getter(nb::sig("def children(self) -> list[FlowNode]")),
          "The child nodes in the order added (a new list).")
      .def(
          "add_child", [](ft::FlowNode& n, std::shared_ptr<ft::FlowNode> child) { n.add_child(std::move(child)); },
          nb::arg("child"), "Append ``child`` (a FlowNode) and set its parent id to this node's id.")
      .def(
          "to_dict", [](const ft::FlowNode& n) { return deep_from_json(n.to_dict()); },
          "The subtree as nested dicts with \"id\", \"type\", \"content\", \"line\", \"scope\"\n"
          "and \"children\". Raises ValueError when a node is its own ancestor.",
          nb::sig("def to_dict(self) -> dict[str, typing.Any]"));

  nb::class_<ft::BSTNode>(m, "BSTNode",
                          "One node of the symbol index: a key, the node ids stored under it, and two subtrees.")
      .def(nb::new_([](nb::handle key, nb::handle value) {
             // The key is gated before the value.
             std::string k = arg_str(key, "key");
             vm::Json v = arg_list(value, "value");
             std::vector<std::string> ids;
             // Each item must be str. A list holding a non-str raises, and the ids keep the list's
             // order.
             for (const auto& x : v) ids.push_back(vm::gate_text(x, "value"));
             return std::make_shared<ft::BSTNode>(k, ids);
           }),
           nb::arg("key").none(), nb::arg("value").none(),
           "A node for ``key`` (str) holding ``value`` (a list of str ids).")
      .def_prop_ro(
          "key", [](const ft::BSTNode& n) { return n.key; }, "The symbol (str).")
      .def_prop_ro(
          "value", [](const ft::BSTNode& n) { return nb::cast(n.value); },
          "The flow node ids stored under the key, in insertion order (a list of str).")
      .def_prop_ro(
          "left", [](const ft::BSTNode& n) { return n.left; }, "The subtree of smaller keys, or None.")
      .def_prop_ro(
          "right", [](const ft::BSTNode& n) { return n.right; }, "The subtree of greater keys, or None.");

  nb::class_<ft::BSTIndex>(m, "BSTIndex",
                           "The symbol index: a binary search tree from a symbol (compared by code\n"
                           "point) to the ids of the flow nodes that carry it. Not thread-safe.")
      .def(nb::new_([]() { return std::make_shared<ft::BSTIndex>(); }), "An empty index.")
      .def_prop_ro(
          "root", [](const ft::BSTIndex& i) { return i.root(); }, "The root BSTNode, or None when the index is empty.")
      .def(
          "insert",
          [](ft::BSTIndex& i, nb::handle key, nb::handle node_id) {
            // key is gated before node_id, so a bad key raises first.
            std::string k = arg_str(key, "key"), id = arg_str(node_id, "node_id");
            i.insert(k, id);
          },
          nb::sig("def insert(self, key: str, node_id: str) -> None"),
          nb::arg("key").none(), nb::arg("node_id").none(),
          "Add ``node_id`` (str) under ``key`` (str); an id already there is not repeated.")
      .def(
          "search", [](const ft::BSTIndex& i, nb::handle key) { return nb::cast(i.search(arg_str(key, "key"))); },
          nb::sig("def search(self, key: str) -> list[str]"),
          nb::arg("key").none(), "The ids stored under exactly ``key`` (str), or an empty list.")
      .def(
          "to_dict", [](const ft::BSTIndex& i) { return flat_dict(i.flatten(), new_dict()); },
          nb::sig("def to_dict(self) -> dict[str, list[str]]"), "The index as a dict of key to list of ids, keys in pre-order.")
      .def(
          "_insert_recursive",
          [](ft::BSTIndex&, std::shared_ptr<ft::BSTNode> node, nb::handle key, nb::handle node_id) {
            // Neither this helper nor _search_recursive uses the index instance. Each works on the
            // subtree passed in and returns what the static insert_at or search_from answers.
            std::string k = arg_str(key, "key"), id = arg_str(node_id, "node_id");
            return ft::BSTIndex::insert_at(std::move(node), k, id);
          },
          nb::sig("def _insert_recursive(self, node: BSTNode | None, key: str, node_id: str) -> BSTNode"),
          nb::arg("node").none(), nb::arg("key").none(), nb::arg("node_id").none())
      .def(
          "_search_recursive",
          [](ft::BSTIndex&, std::shared_ptr<ft::BSTNode> node, nb::handle key) {
            return nb::cast(ft::BSTIndex::search_from(node.get(), arg_str(key, "key")));
          },
          nb::sig("def _search_recursive(self, node: BSTNode | None, key: str) -> list[str]"),
          nb::arg("node").none(), nb::arg("key").none())
      .def(
          "_flatten",
          [](ft::BSTIndex&, std::shared_ptr<ft::BSTNode> node, nb::handle flat_index) {
            // The caller's dict is filled in place, and nothing is returned.
            if (!PyDict_CheckExact(flat_index.ptr())) raise_arg_type("flat_index", "dict", flat_index);
            flat_dict(ft::BSTIndex::flatten_from(node.get()), nb::borrow<nb::dict>(flat_index));
          },
          nb::sig("def _flatten(self, node: BSTNode | None, flat_index: dict[str, typing.Any]) -> None"),
          nb::arg("node").none(), nb::arg("flat_index").none());

  nb::class_<ft::ContextTreeBuilder>(m, "ContextTreeBuilder",
                                     "Builds a code flow tree for one file's chunks (a start node, one node per\n"
                                     "chunk, an end node) and fills its symbol index with each chunk's name and\n"
                                     "keywords. The index and node map are kept across builds. Not thread-safe.")
      .def(nb::new_([]() { return std::make_shared<ft::ContextTreeBuilder>(); }), "A builder with an empty index.")
      .def_prop_ro(
          "bst", [](const ft::ContextTreeBuilder& b) { return b.bst(); }, "The builder's BSTIndex.")
      .def_prop_ro(
          "node_map",
          [](const ft::ContextTreeBuilder& b) {
            // A new dict on each access, mapping node ids to the FlowNode objects the builder
            // holds.
            nb::dict out = new_dict();
            for (const auto& [id, node] : b.node_map()) out[to_pystr(id)] = nb::cast(node);
            return out;
          },
          nb::for_getter(nb::sig("def node_map(self) -> dict[str, FlowNode]")),
          "The nodes built so far, as a dict of id to FlowNode.")
      .def(
          "build",
          [](ft::ContextTreeBuilder& b, nb::handle chunks, nb::handle file_path) {
            // Chunks are converted to Json before building, so every chunk value must have a JSON
            // form or TypeError is raised. Chunks are gated before file_path.
            vm::Json c = arg_list(chunks, "chunks");
            std::string f = arg_str(file_path, "file_path");
            // The built tree can be arbitrarily deep, so it is converted without recursion.
            return deep_from_json(b.build(c, f));
          },
          nb::sig("def build(self, chunks: list[dict[str, typing.Any]], file_path: str = '') -> dict[str, typing.Any]"),
          nb::arg("chunks").none(), nb::arg("file_path").none() = "",
          "Build the tree of ``chunks`` (a list of chunk dicts with \"content\",\n"
          "\"summary\", \"start_line\", \"end_line\", \"keywords\", \"name\") of the file\n"
          "``file_path`` (str, default \"\"). Returns {\"tree\": ..., \"index\": ...} as\n"
          "dicts, or {\"error\": text, \"tree\": None, \"index\": None} when a chunk cannot\n"
          "be made into a node.")
      .def_static(
          "_truncate_content",
          [](nb::handle content, nb::handle max_length) {
            // max_length is gated before content. arg_int also takes bool and float.
            int64_t n = arg_int(max_length, "max_length");
            return ft::ContextTreeBuilder::truncate_content(arg_str(content, "content"), n);
          },
          nb::sig("def _truncate_content(content: str, max_length: int = 500) -> str"),
          nb::arg("content").none(), nb::arg("max_length").none() = 500);

  m.def(
      "retrieve_path",
      [](nb::handle tree, nb::handle index, nb::handle query) {
        // Both containers must be exact dicts and are walked as they are through PyPathAdapter,
        // never converted to Json. A dict subclass is refused.
        if (!PyDict_CheckExact(tree.ptr())) raise_arg_type("tree_data", "dict", tree);
        if (!PyDict_CheckExact(index.ptr())) raise_arg_type("index_data", "dict", index);
        std::string q = arg_str(query, "query");
        nb::list out = new_list();
        // Each path found is turned into its own Python list of step dicts.
        for (auto& p : ft::retrieve_path<PyPathAdapter>(nb::borrow(tree), nb::borrow(index), q))
          out.append(path_list(p));
        return out;
      },
      nb::sig("def retrieve_path(tree_data: dict[str, typing.Any], index_data: dict[str, typing.Any], query: str) -> list[list[dict[str, typing.Any]]]"),
      nb::arg("tree_data").none(), nb::arg("index_data").none(), nb::arg("query").none(),
      "The flow paths to the nodes a symbol index lists under ``query`` (str).\n"
      "``tree_data`` is a flow tree as nested node dicts (the \"tree\" of ``ContextTreeBuilder.build``);\n"
      "``index_data`` is the index as nested node dicts with \"key\", \"value\", \"left\" and \"right\".\n"
      "Returns a list of paths, each a list of steps {\"type\", \"content\", \"line\"} from the root;\n"
      "ids with no node in the tree are skipped.");
  m.def(
      "_search_bst_dict",
      [](nb::handle node, nb::handle key) -> nb::object {
        // None is allowed as an empty subtree. Any other non-dict raises TypeError.
        if (!node.is_none() && !PyDict_CheckExact(node.ptr())) raise_arg_type("node", "dict or None", node);
        auto r = ft::search_bst_dict<PyPathAdapter>(nb::borrow(node), arg_str(key, "key"));
        // When search_bst_dict finds nothing, a new empty list is returned. Otherwise the object
        // it found is returned as is.
        return r ? *r : nb::object(new_list());
      },
      nb::sig("def _search_bst_dict(node: dict[str, typing.Any] | None, key: str) -> list[str]"),
      nb::arg("node").none(), nb::arg("key").none());
  m.def(
      "_find_path_to_node",
      [](nb::handle current, nb::handle target, nb::handle current_path) -> nb::object {
        if (!PyDict_CheckExact(current.ptr())) raise_arg_type("current_node", "dict", current);
        std::string t = arg_str(target, "target_id");
        std::vector<nb::object> prefix;
        // None means an empty prefix. Otherwise the list's items are taken into the prefix, and
        // the binding does not change the caller's list.
        if (!current_path.is_none()) {
          if (!PyList_CheckExact(current_path.ptr())) raise_arg_type("current_path", "list or None", current_path);
          for (nb::handle h : current_path) prefix.push_back(nb::borrow(h));
        }
        auto p = ft::find_path_to_node<PyPathAdapter>(nb::borrow(current), t, std::move(prefix));
        // No path to the target gives None rather than an empty list.
        return p ? nb::object(path_list(*p)) : nb::none();
      },
      nb::sig("def _find_path_to_node(current_node: dict[str, typing.Any], target_id: str, current_path: list[typing.Any]"
              " | None = None) -> list[dict[str, typing.Any]] | None"),
      nb::arg("current_node").none(), nb::arg("target_id").none(), nb::arg("current_path").none() = nb::none());
  m.def(
      "detect_language", [](nb::handle file_path) { return ft::detect_language(arg_str(file_path, "file_path")); },
      nb::sig("def detect_language(file_path: str) -> str"),
      nb::arg("file_path").none(),
      "The language of ``file_path`` (str) by its extension: \"python\", \"javascript\", \"typescript\", \"html\", "
      "else \"other\".");
  // Runs after the classes exist, since it looks them up on the module. It gives the nb::new_
  // constructors readable __init__ signatures.
  vmpy::describe_new(m.attr("BSTNode"), "def __init__(self, key: str, value: list[str]) -> None");
  vmpy::describe_new(m.attr("FlowNode"),
                     "def __init__(self, node_type: str, content: str, line_number: int, "
                     "scope_variables: list[typing.Any] | None = None) -> None");
}

}  // namespace
}  // namespace vmpy

// Registers this area as "flowtree". Areas are bound in name order when the module loads.
VM_REGISTER_BINDINGS(flowtree, vmpy::bind_flowtree);
