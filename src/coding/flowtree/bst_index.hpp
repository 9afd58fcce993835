// The symbol index: an unbalanced binary search tree from a symbol (text,
// ordered by code point, i.e. by UTF-8 bytes) to the ids of the flow nodes
// that carry it. Keys inserted in sorted order build a chain as deep as the
// number of keys, so every walk here is a loop, never a recursion.
// Not thread-safe: one thread at a time uses an index.
#pragma once
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace vm::flowtree {

struct BSTNode {
  BSTNode(std::string k, std::vector<std::string> v) : key(std::move(k)), value(std::move(v)) {}
  ~BSTNode();  // releases deep subtrees iteratively
  BSTNode(const BSTNode&) = delete;
  BSTNode& operator=(const BSTNode&) = delete;

  std::string key;
  std::vector<std::string> value;  // ids in insertion order, no duplicates
  std::shared_ptr<BSTNode> left, right;
};

using FlatIndex = std::vector<std::pair<std::string, std::vector<std::string>>>;

class BSTIndex {
 public:
  const std::shared_ptr<BSTNode>& root() const { return root_; }

  void insert(const std::string& key, const std::string& node_id);
  // Ids stored under exactly `key`, or an empty list.
  std::vector<std::string> search(const std::string& key) const;
  // One entry per node in pre-order (node, left subtree, right subtree).
  FlatIndex flatten() const { return flatten_from(root_.get()); }
  // The map form of flatten(): {key: [ids...]}.
  Json to_dict() const;

  // The same walks started at any node. insert_at returns the subtree's root:
  // a new node when `node` is null.
  static std::shared_ptr<BSTNode> insert_at(std::shared_ptr<BSTNode> node, const std::string& key,
                                            const std::string& node_id);
  static std::vector<std::string> search_from(const BSTNode* node, const std::string& key);
  static FlatIndex flatten_from(const BSTNode* node);

 private:
  std::shared_ptr<BSTNode> root_;
};

}  // namespace vm::flowtree
