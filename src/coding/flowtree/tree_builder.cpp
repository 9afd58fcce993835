/*
 * Turns one file's chunk list into a flow tree and symbol index entries. build_unguarded makes a
 * start node named after the file's base name, then one "processing" node per chunk labelled by
 * its summary or truncated content, then an "end" node. The start and chunk nodes are recorded in
 * node_map_, and each chunk's keywords and name are inserted into bst_ under the node's id. build
 * wraps all of this so that any std::exception becomes an error map. Missing chunk fields take
 * defaults through chunk_get, and values of the wrong kind fail in the gate helpers.
 */
#include "coding/flowtree/tree_builder.hpp"

#include "base/errors.hpp"
#include "base/json_access.hpp"
#include "base/files.hpp"
#include "base/json_gates.hpp"
#include "base/text.hpp"

namespace vm::flowtree {
namespace {

// dict.get(key, default) on a chunk, with Python's error for a non-map.
Json chunk_get(const Json& chunk, const char* key, Json dflt) {
  // A non-map chunk throws with the text Python gives when get is missing. A key that is present
  // with a null value returns null, not the default.
  if (!chunk.is_object()) throw_type(no_attribute_text(chunk, "get"));
  auto it = chunk.find(key);
  return it == chunk.end() ? dflt : *it;
}

// The entries a Python `for` loop would yield from a keywords value: list
// items, the characters of a text, the keys of a map.
std::vector<Json> iterate_like_python(const Json& v) {
  std::vector<Json> out;
  if (v.is_array()) {
    out.assign(v.begin(), v.end());
  } else if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    // A keywords value given as text is indexed one character per key: "ab" inserts "a" and "b".
    for (size_t i = 0; i < s.size();) {
      size_t start = i;
      utf8_decode_next(s, i);
      out.emplace_back(s.substr(start, i - start));
    }
  } else if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) out.emplace_back(it.key());
  } else {
    throw_type(std::string("'") + py_type_name(v) + "' object is not iterable");
  }
  return out;
}

std::shared_ptr<FlowNode> make_node(const char* type, const Json& content, const Json& line) {
  // The content must be text and the line an integer, otherwise the gate throws and names the
  // parameter.
  const std::string& text = gate_text(content, "content");
  int64_t n = gate_int(line, "line_number");
  return std::make_shared<FlowNode>(type, text, n);
}

}  // namespace

std::string ContextTreeBuilder::truncate_content(std::string_view content, int64_t max_length) {
  // Returning early on empty input means the split below always yields at least one line, so
  // lines.at(0) is valid.
  if (content.empty()) return "";
  std::vector<std::string> lines = py_splitlines(content);
  std::string first = py_strip(lines.at(0));
  // A single line is cut without an ellipsis: 600 characters at the default 500 give 500.
  if (lines.size() == 1) return cp_slice(first, std::nullopt, max_length);
  std::string summary = first;
  // The second line is added, stripped, only when it holds a triple quote. For example, "def f():"
  // followed by an indented docstring line gives "def f(): " plus that docstring.
  if (lines[1].find("\"\"\"") != std::string::npos) summary += " " + py_strip(lines[1]);
  // Only this multi-line path appends "..." after the cut.
  if (static_cast<int64_t>(cp_len(summary)) > max_length) return cp_slice(summary, std::nullopt, max_length) + "...";
  return summary;
}

Json ContextTreeBuilder::build(const Json& chunks, std::string_view file_path) {
  try {
    return build_unguarded(chunks, file_path);
  } catch (const std::exception& e) {
    Json out = Json::object();
    out["error"] = error_text(e);
    out["tree"] = nullptr;
    out["index"] = nullptr;
    return out;
  }
}

Json ContextTreeBuilder::build_unguarded(const Json& chunks, std::string_view file_path) {
  auto start = std::make_shared<FlowNode>("start", "File: " + py_basename(file_path), 1);
  // node_map_ is never cleared, so nodes from earlier builds stay next to these.
  node_map_[start->id()] = start;

  for (const Json& chunk : chunks) {
    Json content = chunk_get(chunk, "content", "");
    Json summary = chunk_get(chunk, "summary", "");
    // A truthy summary wins. Otherwise the content must be text, and a missing content gives "".
    Json display = py_truthy(summary) ? summary : Json(truncate_content(gate_text(content, "content")));
    Json start_line = chunk_get(chunk, "start_line", 0);
    auto node = make_node("processing", display, start_line);
    node_map_[node->id()] = node;
    start->add_child(node);

    for (const Json& kw : iterate_like_python(chunk_get(chunk, "keywords", Json::array())))
      bst_->insert(gate_text(kw, "key"), node->id());
    // Keywords, which default to an empty list, are indexed above. The name is indexed only when
    // it is truthy. Both are stored under this node's id.
    Json name = chunk_get(chunk, "name", nullptr);
    if (py_truthy(name)) bst_->insert(gate_text(name, "key"), node->id());
  }

  Json end_line = chunks.empty() ? Json(1) : chunk_get(chunks.back(), "end_line", 0);
  start->add_child(make_node("end", "End of File", end_line));

  Json out = Json::object();
  out["tree"] = start->to_dict();
  // The index dump also holds keys from every earlier build of this builder.
  out["index"] = bst_->to_dict();
  return out;
}

}  // namespace vm::flowtree
