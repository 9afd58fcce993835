/*
 * Tests the flow-tree coding helpers. These are a string-keyed binary search index (its insertion
 * shape, repeated ids and a very deep chain), the truncation of chunk text into node labels, and
 * the builder that turns code chunks into a start node with one child per chunk, an end node and a
 * keyword index. It also covers cycle detection in FlowNode's dictionary conversion, path
 * retrieval through a nested index object, and language detection from file extensions. One test
 * builds twice with the same builder to show that its index and node map keep their contents
 * across builds.
 */
#include <gtest/gtest.h>

#include "base/errors.hpp"
#include "coding/flowtree/bst_index.hpp"
#include "coding/flowtree/path_lookup.hpp"
#include "coding/flowtree/tree_builder.hpp"

namespace ft = vm::flowtree;
using vm::Json;

namespace {

// Collects keys in iteration order, so a test can check the order that to_dict or the builder
// produces and not just which keys are present.
std::vector<std::string> keys_of(const Json& obj) {
  std::vector<std::string> out;
  for (auto it = obj.begin(); it != obj.end(); ++it) out.push_back(it.key());
  return out;
}

}  // namespace

TEST(BSTIndex, PreOrderAndKeyOrder) {
  ft::BSTIndex idx;
  for (const char* k : {"m", "c", "x", "a"}) idx.insert(k, std::string("id_") + k);
  // Inserting m, c, x, a gives root m, with c on the left (a below it) and x on the right. A
  // pre-order walk reads m, c, a, x, and that is the key order expected from to_dict.
  EXPECT_EQ(keys_of(idx.to_dict()), (std::vector<std::string>{"m", "c", "a", "x"}));

  ft::BSTIndex cases;
  // Keys compare bytewise, so "B" sorts before "b" and "" sorts before everything. Inserting b, B,
  // ab, a, "", abc puts B left of b, "" left of B, ab right of B and a left of ab.
  for (const char* k : {"b", "B", "ab", "a", "", "abc"}) cases.insert(k, "n1");
  cases.insert("a", "n1");  // same id twice under one key: stored once
  cases.insert("a", "n2");
  EXPECT_EQ(cases.search("a"), (std::vector<std::string>{"n1", "n2"}));
  EXPECT_EQ(cases.search("zz"), std::vector<std::string>{});
  // A default-constructed index has no root, and searching it gives an empty list instead of
  // failing.
  EXPECT_EQ(ft::BSTIndex().search("a"), std::vector<std::string>{});
  // Upper case before lower case, a prefix before its extensions, "" first.
  EXPECT_EQ(cases.root()->key, "b");
  EXPECT_EQ(cases.root()->left->key, "B");
  EXPECT_EQ(cases.root()->left->left->key, "");
  EXPECT_EQ(cases.root()->left->right->key, "ab");
  EXPECT_EQ(cases.root()->left->right->left->key, "a");
}

TEST(BSTIndex, SortedKeysBuildADeepChainWithoutExhaustingTheStack) {
  // 100,000 ascending keys make a chain 100,000 deep. Inserting them through
  // the root costs quadratic time, so the chain is grown from its last node;
  // insert(), search(), to_dict() and the teardown then walk its full depth.
  auto idx = std::make_unique<ft::BSTIndex>();
  const int n = 100000;
  char buf[16];
  idx->insert("k0000000", "id");
  // last tracks the tail of the chain. insert_at gets an aliasing shared_ptr that shares ownership
  // with the root but points at the tail, so each insertion descends one level instead of walking
  // from the root.
  ft::BSTNode* last = idx->root().get();
  for (int i = 1; i < n; ++i) {
    snprintf(buf, sizeof buf, "k%07d", i);
    ft::BSTIndex::insert_at(std::shared_ptr<ft::BSTNode>(idx->root(), last), buf, "id");
    last = last->right.get();
  }
  // k9999999 is above every generated key, so it lands below the deepest node, and finding it
  // means walking the full depth.
  idx->insert("k9999999", "deepest");
  // k0099999 already exists (i = 99999), so its id list grows to two entries and no node is added.
  idx->insert("k0099999", "again");
  EXPECT_EQ(idx->search("k0099999"), (std::vector<std::string>{"id", "again"}));
  EXPECT_EQ(idx->search("k9999999"), std::vector<std::string>{"deepest"});
  Json flat = idx->to_dict();
  // The 100,000 chain keys plus the extra k9999999 node.
  ASSERT_EQ(flat.size(), static_cast<size_t>(n) + 1);
  EXPECT_EQ(flat.begin().key(), "k0000000");
  EXPECT_EQ(std::prev(flat.end()).key(), "k9999999");
  // Resetting explicitly runs the teardown of all 100,001 nodes inside the test body.
  idx.reset();
}

TEST(TruncateContent, Table) {
  std::string l600(600, 'x'), l500(500, 'y');
  struct Case {
    std::string in;
    std::string out;
  };
  // Taken together, the cases expect the following. The first line is trimmed and capped at 500
  // characters. "..." is added only when that line was cut and more text follows. A following line
  // that starts with triple quotes is joined after one space. "\r" and "\x1c" end a line just as
  // "\n" does.
  std::vector<Case> cases = {
      {"", ""},
      {l600, std::string(500, 'x')},
      {l600 + "\nsecond", std::string(500, 'x') + "..."},
      {l500 + "\nsecond", l500},
      {"  def f():  \n   \"\"\"Doc.\"\"\"  \nthird", "def f(): \"\"\"Doc.\"\"\""},
      {"\nbody", ""},
      {"\n  \"\"\"doc\"\"\" ", " \"\"\"doc\"\"\""},
      {" \t ", ""},
      {"a\rb", "a"},
      {"a\x1c"
       "b",
       "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(ft::ContextTreeBuilder::truncate_content(c.in), c.out) << c.in;
  // A negative limit counts back from the end: "abcdef" with -2 keeps "abcd". The ellipsis again
  // appears only because a further line exists.
  EXPECT_EQ(ft::ContextTreeBuilder::truncate_content("abcdef\nx", -2), "abcd...");
  EXPECT_EQ(ft::ContextTreeBuilder::truncate_content("abcdef", -2), "abcd");
}

TEST(ContextTreeBuilder, BuildsTwoLevelsAndKeepsTheIndexAcrossBuilds) {
  ft::ContextTreeBuilder b;
  Json empty = b.build(Json::array(), "src/app/");
  EXPECT_EQ(empty["tree"]["content"], "File: ");
  ASSERT_EQ(empty["tree"]["children"].size(), 1u);
  EXPECT_EQ(empty["tree"]["children"][0]["type"], "end");
  EXPECT_EQ(empty["tree"]["children"][0]["line"], 1);
  EXPECT_EQ(empty["index"], Json::object());

  Json chunks = Json::parse(R"([
    {"name": "A", "type": "class", "content": "class A:\n  pass", "summary": "", "start_line": 12.9,
     "keywords": ["shared", "A"], "end_line": 20},
    {"content": "def f(): pass", "summary": "Summary kept whole", "keywords": ["shared"]}
  ])");
  Json r = b.build(chunks, "src/app/main.py");
  ASSERT_FALSE(r.contains("error")) << r.dump();
  const Json& tree = r["tree"];
  EXPECT_EQ(keys_of(tree), (std::vector<std::string>{"id", "type", "content", "line", "scope", "children"}));
  EXPECT_EQ(tree["content"], "File: main.py");
  // Two chunk nodes followed by the end node.
  ASSERT_EQ(tree["children"].size(), 3u);
  EXPECT_EQ(tree["children"][0]["type"], "processing");
  EXPECT_EQ(tree["children"][0]["content"], "class A:");
  EXPECT_EQ(tree["children"][0]["line"], 12);
  EXPECT_EQ(tree["children"][1]["content"], "Summary kept whole");
  EXPECT_EQ(tree["children"][1]["line"], 0);
  EXPECT_EQ(tree["children"][2]["line"], 0);  // the last chunk has no end_line
  std::string id0 = tree["children"][0]["id"], id1 = tree["children"][1]["id"];
  // Node ids are eight characters long.
  EXPECT_EQ(id0.size(), 8u);
  // Chunks are indexed in input order, so under "shared" the id of chunk A comes before the second
  // chunk's id.
  EXPECT_EQ(r["index"]["shared"], Json::array({id0, id1}));
  EXPECT_EQ(r["index"]["A"], Json::array({id0}));  // name and keyword: listed once

  // The same builder is reused. The first build's index entries stay, and the node map keeps nodes
  // from all three builds.
  Json again = b.build(Json::parse(R"([{"content": "x", "keywords": ["other"]}])"), "b.py");
  EXPECT_TRUE(again["index"].contains("shared"));
  EXPECT_EQ(b.node_map().size(), 6u);  // three starts, three chunk nodes
}

TEST(ContextTreeBuilder, FailuresGiveTheErrorMapAndKeepEarlierWork) {
  struct Case {
    const char* chunks;
    const char* error;
  };
  // Whichever chunk fails, the result is the same three-key object, with tree and index both null.
  std::vector<Case> cases = {
      {R"([{"content": "a"}, {"content": "b", "start_line": null}, {"content": "c"}])",
       "line_number must be int, not NoneType"},
      {R"([[1]])", "'list' object has no attribute 'get'"},
      {R"([{"summary": 5}])", "content must be str, not int"},
      {R"([{"content": null}])", "content must be str, not NoneType"},
      {R"([{"content": "a", "keywords": [1]}])", "key must be str, not int"},
      {R"([{"content": "a", "keywords": null}])", "'NoneType' object is not iterable"},
      {R"([{"content": "a", "name": ["x"]}])", "key must be str, not list"},
  };
  for (const auto& c : cases) {
    ft::ContextTreeBuilder b;
    Json r = b.build(Json::parse(c.chunks), "f.py");
    EXPECT_EQ(r, Json::parse(std::string(R"({"error": ")") + c.error + R"(", "tree": null, "index": null})"))
        << c.chunks;
  }
  // A build that fails on its second chunk keeps the work done before it. The start node and the
  // first chunk's node stay in the node map, and "kept" is still indexed.
  ft::ContextTreeBuilder b;
  b.build(Json::parse(R"([{"content": "a", "keywords": ["kept"]}, {"content": "b", "start_line": null}])"));
  EXPECT_EQ(b.node_map().size(), 2u);
  EXPECT_EQ(b.bst()->search("kept").size(), 1u);
}

TEST(FlowNode, CycleIsAClearErrorAndDeepChainsConvert) {
  auto a = std::make_shared<ft::FlowNode>("t", "a", 1);
  auto b = std::make_shared<ft::FlowNode>("t", "b", 2);
  a->add_child(b);
  b->add_child(a);
  // a and b are each other's child, so to_dict must detect the loop and throw a Value error naming
  // an ancestor instead of recursing without end.
  try {
    a->to_dict();
    FAIL() << "no error";
  } catch (const vm::Error& e) {
    EXPECT_EQ(e.kind(), vm::ErrorKind::Value);
    EXPECT_NE(std::string(e.what()).find("own ancestor"), std::string::npos);
  }
  // A node shared by two branches is not a cycle.
  auto root = std::make_shared<ft::FlowNode>("t", "r", 1);
  auto shared = std::make_shared<ft::FlowNode>("t", "s", 2);
  root->add_child(shared);
  root->add_child(shared);
  EXPECT_EQ(root->to_dict()["children"].size(), 2u);

  // A chain of 100,000 nodes checks that to_dict handles that depth. top and cur are both reset so
  // the whole chain is released inside the test.
  auto top = std::make_shared<ft::FlowNode>("t", "0", 0);
  auto cur = top;
  for (int i = 1; i < 100000; ++i) {
    auto n = std::make_shared<ft::FlowNode>("t", "n", i);
    cur->add_child(n);
    cur = n;
  }
  Json d = top->to_dict();
  EXPECT_EQ(d["children"][0]["line"], 1);
  top.reset();
  cur.reset();
}

TEST(PathLookup, RetrievesPathsFromNestedIndex) {
  using A = ft::JsonPathAdapter;
  Json tree = Json::parse(R"({"id": "r", "type": "start", "content": "File: m.py", "line": 1, "children": [
      {"id": "n1", "type": "processing", "content": "f", "line": 3},
      {"id": "n2", "type": "processing", "content": "g", "line": 9, "children": [
        {"id": "n1", "type": "inner", "content": "dup", "line": 10}]}]})");
  // The index is a nested tree object: root m holds ids n2 and zz, and its left child c holds n1
  // and r. null and {} both stand for an absent child.
  Json index = Json::parse(R"({"key": "m", "value": ["n2", "zz"], "left":
      {"key": "c", "value": ["n1", "r"], "left": null, "right": {}}, "right": null})");
  // Looking up c gives one path per id. n1 is found as a direct child of the root before the
  // nested duplicate under n2, and r is the root alone. Path steps keep only type, content and
  // line.
  auto paths = ft::retrieve_path<A>(tree, index, "c");
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(Json(paths[0]), Json::parse(R"([{"type": "start", "content": "File: m.py", "line": 1},
      {"type": "processing", "content": "f", "line": 3}])"));
  EXPECT_EQ(paths[1].size(), 1u);                                // the root itself
  // m lists n2 and zz. zz names no node, so only one path comes back.
  EXPECT_EQ(ft::retrieve_path<A>(tree, index, "m").size(), 1u);  // unknown id skipped
  EXPECT_TRUE(ft::retrieve_path<A>(tree, index, "a").empty());
  EXPECT_TRUE(ft::retrieve_path<A>(tree, Json::object(), "m").empty());
  // A non-string key, or a node with no key, raises an error instead of being skipped.
  EXPECT_THROW(ft::retrieve_path<A>(tree, Json::parse(R"({"key": 1})"), "m"), vm::Error);
  EXPECT_THROW(ft::retrieve_path<A>(tree, Json::parse(R"({"value": []})"), "m"), vm::Error);
}

TEST(DetectLanguage, Table) {
  std::vector<std::pair<const char*, const char*>> cases = {
      {"a/main.PY", "python"},    {"src/.hidden.py", "python"}, {"x.js", "javascript"},
      {"x.ts", "typescript"},     {"i.html", "html"},           {".js", "other"},
      {"lib.py/readme", "other"}, {"name.", "other"},           {"", "other"},
      {"a.htm", "other"},         {"a.jsx", "other"},           {"a.tsx", "other"},
  };
  // The cases expect a case-insensitive match on the text after the last dot of the final path
  // segment. A name that is only an extension, a trailing dot, or the extensions htm, jsx and tsx
  // all give "other".
  for (auto [in, out] : cases) EXPECT_EQ(ft::detect_language(in), out) << in;
}
