// circular_dependency_check: a module graph from the stems of the agent's
// files and the first dotted part of each of their imports, walked depth
// first with an explicit stack so a long import chain never exhausts the
// thread's stack. Cycles are recorded on back edges, in the order a recursive
// walk would record them.
#include <unordered_map>
#include <unordered_set>

#include "coding/codedesk/codedesk.hpp"
#include "coding/codedesk/paths.hpp"
#include "coding/codedesk/records.hpp"

namespace vm::codedesk {

Json cycle_report(const std::vector<std::pair<std::string, std::vector<std::string>>>& graph) {
  std::unordered_map<std::string, size_t> key_index;
  for (size_t i = 0; i < graph.size(); ++i) key_index.emplace(graph[i].first, i);
  static const std::vector<std::string>& kNoEdges = *new std::vector<std::string>();
  auto neighbours = [&](const std::string& n) -> const std::vector<std::string>& {
    auto it = key_index.find(n);
    return it == key_index.end() ? kNoEdges : graph[it->second].second;
  };

  Json cycles = Json::array();
  std::unordered_set<std::string> visited;
  struct Frame {
    std::string node;
    size_t next = 0;
  };
  for (const auto& [root, unused_edges] : graph) {
    if (visited.count(root)) continue;
    // The stack of frames is the current path; on_path maps a module to its
    // position in it.
    std::vector<Frame> path;
    std::unordered_map<std::string, size_t> on_path;
    auto enter = [&](const std::string& n) {
      visited.insert(n);
      on_path.emplace(n, path.size());
      path.push_back({n, 0});
    };
    enter(root);
    while (!path.empty()) {
      Frame& top = path.back();
      const auto& edges = neighbours(top.node);
      if (top.next == edges.size()) {
        on_path.erase(top.node);
        path.pop_back();
        continue;
      }
      const std::string& x = edges[top.next++];
      if (!visited.count(x)) {
        enter(x);
      } else if (auto it = on_path.find(x); it != on_path.end()) {
        Json cycle = Json::array();
        for (size_t k = it->second; k < path.size(); ++k) cycle.push_back(path[k].node);
        cycle.push_back(x);
        cycles.push_back(std::move(cycle));
      }
    }
  }
  bool has_cycles = !cycles.empty();
  Json r = Json::object();
  r["has_circular_deps"] = has_cycles;
  r["cycles_found"] = std::move(cycles);
  r["graph_type"] = has_cycles ? "DCG" : "DAG";
  r["module_count"] = static_cast<int64_t>(graph.size());
  return r;
}

Json Codedesk::circular_dependency_check(const std::string& agent_id) {
  auto snapshot = contexts_of(agent_id);
  const Json& contexts = *snapshot;
  std::vector<std::pair<std::string, std::vector<std::string>>> graph;
  std::unordered_map<std::string, size_t> position;
  for (const Json& ctx : as_list(contexts)) {
    const Json& stored = get_ref(ctx, "file_path", kEmptyText);
    const std::string& path = as_text(stored, "file_path");
    std::vector<std::string> edges;
    for (const Json& rec : as_list(store()->get_file_imports(agent_id, path))) {
      const std::string& module = as_text(require_key(rec, "module"), "module");
      edges.push_back(module.substr(0, module.find('.')));
    }
    std::string stem = file_stem(path);
    auto [it, fresh] = position.emplace(stem, graph.size());
    if (fresh) graph.emplace_back(stem, std::move(edges));
    else graph[it->second].second = std::move(edges);
  }
  return cycle_report(graph);
}

}  // namespace vm::codedesk
