// One node of a code flow tree. Nodes are shared: a node may be appended to
// several parents, and the map form walks the subtree without recursion, so
// deep trees and cycles made through add_child end in a clear error instead
// of exhausting the stack.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace vm::flowtree {

class FlowNode {
 public:
  // `scope_variables` is a JSON list (null or empty gives a new empty list).
  FlowNode(std::string node_type, std::string content, int64_t line_number, Json scope_variables = Json());
  ~FlowNode();  // releases long child chains iteratively
  FlowNode(const FlowNode&) = delete;
  FlowNode& operator=(const FlowNode&) = delete;

  const std::string& id() const { return id_; }
  const std::string& type() const { return type_; }
  const std::string& content() const { return content_; }
  int64_t line_number() const { return line_number_; }
  const std::optional<std::string>& parent_id() const { return parent_id_; }
  const Json& scope_variables() const { return scope_variables_; }
  const std::vector<std::shared_ptr<FlowNode>>& children() const { return children_; }

  // Sets the child's parent id to this node's id and appends it. No check for
  // an existing parent or a cycle: a cycle is reported by to_dict.
  void add_child(std::shared_ptr<FlowNode> child);

  // {"id", "type", "content", "line", "scope", "children"} for the whole
  // subtree. Throws ValueError when a node is its own ancestor.
  Json to_dict() const;

 private:
  std::string id_;
  std::string type_;
  std::string content_;
  int64_t line_number_;
  std::vector<std::shared_ptr<FlowNode>> children_;
  std::optional<std::string> parent_id_;
  Json scope_variables_;
};

}  // namespace vm::flowtree
