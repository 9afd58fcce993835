#include "coding/flowtree/bst_index.hpp"

#include <algorithm>

namespace vm::flowtree {

BSTNode::~BSTNode() {
  // A child the list has no room for (no memory) stays with its node, whose
  // own destructor releases it: a destructor never raises.
  std::vector<std::shared_ptr<BSTNode>> pending;
  auto take = [&](std::shared_ptr<BSTNode>& child) noexcept {
    if (!child) return;
    try {
      pending.push_back(std::move(child));
    } catch (...) {  // moved only once the list had room
    }
  };
  take(left);
  take(right);
  while (!pending.empty()) {
    std::shared_ptr<BSTNode> n = std::move(pending.back());
    pending.pop_back();
    if (n.use_count() == 1) {
      take(n->left);
      take(n->right);
    }
  }
}

std::shared_ptr<BSTNode> BSTIndex::insert_at(std::shared_ptr<BSTNode> node, const std::string& key,
                                             const std::string& node_id) {
  if (!node) return std::make_shared<BSTNode>(key, std::vector<std::string>{node_id});
  BSTNode* cur = node.get();
  for (;;) {
    int c = key.compare(cur->key);  // byte order of UTF-8 == code point order
    if (c == 0) {
      if (std::find(cur->value.begin(), cur->value.end(), node_id) == cur->value.end()) cur->value.push_back(node_id);
      return node;
    }
    std::shared_ptr<BSTNode>& next = c < 0 ? cur->left : cur->right;
    if (!next) {
      next = std::make_shared<BSTNode>(key, std::vector<std::string>{node_id});
      return node;
    }
    cur = next.get();
  }
}

void BSTIndex::insert(const std::string& key, const std::string& node_id) {
  root_ = insert_at(std::move(root_), key, node_id);
}

std::vector<std::string> BSTIndex::search_from(const BSTNode* node, const std::string& key) {
  while (node) {
    int c = key.compare(node->key);
    if (c == 0) return node->value;
    node = c < 0 ? node->left.get() : node->right.get();
  }
  return {};
}

std::vector<std::string> BSTIndex::search(const std::string& key) const { return search_from(root_.get(), key); }

FlatIndex BSTIndex::flatten_from(const BSTNode* node) {
  FlatIndex out;
  std::vector<const BSTNode*> stack;
  if (node) stack.push_back(node);
  while (!stack.empty()) {
    const BSTNode* n = stack.back();
    stack.pop_back();
    out.emplace_back(n->key, n->value);
    if (n->right) stack.push_back(n->right.get());
    if (n->left) stack.push_back(n->left.get());
  }
  return out;
}

Json BSTIndex::to_dict() const {
  Json out = Json::object();
  // Keys are unique in the tree, so entries are appended without the linear
  // key lookup of ordered_json's operator[].
  auto& obj = out.get_ref<Json::object_t&>();
  for (auto& [k, ids] : flatten()) obj.emplace_back(k, Json(ids));
  return out;
}

}  // namespace vm::flowtree
