#include "coding/flowtree/flow_node.hpp"

#include <unordered_set>

#include "base/clock.hpp"
#include "base/errors.hpp"
#include "base/text.hpp"

namespace vm::flowtree {

FlowNode::FlowNode(std::string node_type, std::string content, int64_t line_number, Json scope_variables)
    : id_(cp_slice(uuid4(), 0, 8)),
      type_(std::move(node_type)),
      content_(std::move(content)),
      line_number_(line_number),
      scope_variables_(scope_variables.is_array() ? std::move(scope_variables) : Json::array()) {}

FlowNode::~FlowNode() {
  // Detach the children of nodes that die with this one, so a chain of any
  // length is released without one destructor frame per level.
  std::vector<std::shared_ptr<FlowNode>> pending = std::move(children_);
  while (!pending.empty()) {
    std::shared_ptr<FlowNode> node = std::move(pending.back());
    pending.pop_back();
    if (node && node.use_count() == 1) {
      try {
        pending.reserve(pending.size() + node->children_.size());
      } catch (...) {
        // No memory for the list: the node's own destructor releases its
        // children (a destructor never raises).
        continue;
      }
      for (auto& c : node->children_) pending.push_back(std::move(c));
      node->children_.clear();
    }
  }
}

void FlowNode::add_child(std::shared_ptr<FlowNode> child) {
  child->parent_id_ = id_;
  children_.push_back(std::move(child));
}

Json FlowNode::to_dict() const {
  struct Frame {
    const FlowNode* node;
    size_t next;
    Json out;
  };
  auto open = [](const FlowNode* n) {
    Json o = Json::object();
    o["id"] = n->id_;
    o["type"] = n->type_;
    o["content"] = n->content_;
    o["line"] = n->line_number_;
    o["scope"] = n->scope_variables_;
    o["children"] = Json::array();
    return o;
  };
  // The nodes on the current path: meeting one of them again is a cycle. A
  // node shared by two branches is not a cycle and is converted twice.
  std::unordered_set<const FlowNode*> on_path{this};
  std::vector<Frame> stack;
  stack.push_back({this, 0, open(this)});
  for (;;) {
    Frame& top = stack.back();
    if (top.next < top.node->children_.size()) {
      const FlowNode* child = top.node->children_[top.next++].get();
      if (!on_path.insert(child).second)
        throw_value("flow node " + child->id_ + " is its own ancestor; the tree has a cycle");
      stack.push_back({child, 0, open(child)});
      continue;
    }
    Json done = std::move(top.out);
    on_path.erase(top.node);
    stack.pop_back();
    if (stack.empty()) return done;
    stack.back().out["children"].push_back(std::move(done));
  }
}

}  // namespace vm::flowtree
