// Builds a two-level code flow tree (start node, one node per chunk, end
// node) and fills the builder's symbol index from one file's chunks.
// The builder keeps its index and node map across builds: a later build's
// index still holds the keys of earlier ones. Not thread-safe.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <tsl/ordered_map.h>

#include "base/json.hpp"
#include "coding/flowtree/bst_index.hpp"
#include "coding/flowtree/flow_node.hpp"

namespace vm::flowtree {

class ContextTreeBuilder {
 public:
  ContextTreeBuilder() : bst_(std::make_shared<BSTIndex>()) {}

  // {"tree": ..., "index": ...} on success; {"error": text, "tree": null,
  // "index": null} when a chunk cannot be turned into a node. `chunks` must
  // already be a list (the caller's gate).
  Json build(const Json& chunks, std::string_view file_path = "");

  // The first line of `content`, cut to `max_length` code points; a second
  // line holding a docstring quote is appended. Negative lengths cut from the
  // end, as a Python slice does.
  static std::string truncate_content(std::string_view content, int64_t max_length = 500);

  const std::shared_ptr<BSTIndex>& bst() const { return bst_; }
  const tsl::ordered_map<std::string, std::shared_ptr<FlowNode>>& node_map() const { return node_map_; }

 private:
  Json build_unguarded(const Json& chunks, std::string_view file_path);

  std::shared_ptr<BSTIndex> bst_;
  tsl::ordered_map<std::string, std::shared_ptr<FlowNode>> node_map_;
};

}  // namespace vm::flowtree
