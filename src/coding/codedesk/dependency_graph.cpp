// dependency_graph: for up to ten files, imports, importers, outgoing and
// incoming calls, external packages, functions nobody calls and, for depth
// above 1, the imports one level further on. Reads the store only.
#include <unordered_map>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/regex.hpp"
#include "base/text.hpp"
#include "coding/codedesk/codedesk.hpp"
#include "coding/codedesk/paths.hpp"
#include "coding/codedesk/records.hpp"

namespace vm::codedesk {
namespace {

// Built on first use and never destroyed, so it stays usable during static teardown. The two
// groups capture the names after "self." and before "(": "self.db.save (" gives "db" and "save".
const Regex& self_call_pattern() {
  static const Regex& re = *new Regex(R"(self\.(\w+)\.(\w+)\s*\()");
  return re;
}

// A stored "calls" of null counts as no calls. A missing key gives the empty-list default.
const Json& calls_of(const Json& chunk) {
  const Json& calls = get_ref(chunk, "calls", kEmptyList);
  return calls.is_null() ? kEmptyList : calls;
}

Json call_entry(const Json& call, const Json& chunk) {
  Json e = Json::object();
  e["target"] = get_or(call, "target", Json());
  e["from"] = get_or(chunk, "name", Json("unknown"));
  e["line"] = get_or(call, "line", Json(0));
  e["signature"] = get_or(call, "signature", Json(""));
  e["parameters_passed"] = get_or(call, "parameters_passed", Json(""));
  e["return_used_as"] = get_or(call, "return_used_as", Json(""));
  return e;
}

// The chunk's calls; a function or method without stored calls gets those
// its content makes through "self.<a>.<b>(" (for this report only).
Json outgoing_calls(const Json& chunk) {
  // Copied, so that stored calls and derived calls can both be returned by value.
  Json calls = calls_of(chunk);
  const Json& type = get_ref(chunk, "type", kNull);
  // Non-empty stored calls are returned as they are. Only a function or method chunk with no
  // stored calls gets derived ones.
  if (py_truthy(calls) || !(type == "method" || type == "function")) return calls;
  const Json& content = get_ref(chunk, "content", kEmptyText);
  // Every derived call carries the chunk's start line, not the line of the call itself.
  Json line = get_or(chunk, "start_line", Json(0));
  Json derived = Json::array();
  for (const RegexMatch& m : self_call_pattern().finditer(as_text(content, "content"))) {
    Json call = Json::object();
    // For example, "self.repo.load(" yields the target "repo.load".
    call["target"] = *m.groups[0] + "." + *m.groups[1];
    call["line"] = line;
    derived.push_back(std::move(call));
  }
  return derived;
}

// Every call of every stored chunk, indexed by the part of its target before
// the first ".", so that finding the calls that reach a module (target equal
// to the module name or starting with it and ".") needs no walk over all of
// them per requested file. Built once per dependency_graph call.
struct CallSite {
  // Index into the contexts list and into CallerIndex::paths.
  size_t context;
  // Points into the contexts snapshot, so it is valid only while dependency_graph holds that
  // snapshot.
  const Json* chunk;
  const Json* call;
  // Copy of the call's target text, tested by candidates and collected as an external target.
  std::string target;
};

struct CallerIndex {
  std::vector<std::string> paths;  // each context's normalised path
  std::vector<CallSite> sites;     // stored order
  // Keyed by the text before the first ".": "utils.parse" files under "utils", and a target with
  // no dot files under its whole text.
  std::unordered_map<std::string, std::vector<size_t>> by_head;
  // Non-text targets, kept so that candidates can raise for them instead of skipping them.
  std::vector<std::pair<size_t, std::string>> bad_targets;  // (context, type name)

  void build(const Json& contexts) {
    for (size_t i = 0; i < contexts.size(); ++i) {
      const Json& ctx = contexts[i];
      // Pushed for every context, including those without chunks, so paths[i] always matches
      // contexts[i].
      paths.push_back(context_path(ctx));
      for (const Json& chunk : as_list(get_ref(ctx, "chunks", kEmptyList))) {
        for (const Json& call : as_list(calls_of(chunk))) {
          const Json& target = get_ref(call, "target", kEmptyText);
          // A missing target defaults to empty text. Only a target that is present but not text is
          // recorded here.
          if (!target.is_string()) {
            bad_targets.emplace_back(i, py_type_name(target));
            continue;
          }
          const std::string& t = target.get_ref<const std::string&>();
          by_head[t.substr(0, t.find('.'))].push_back(sites.size());
          sites.push_back({i, &chunk, &call, t});
        }
      }
    }
  }

  // Sites outside the file `normalized` whose target is `module_name` or
  // starts with `module_name` and "."; stored order.
  std::vector<size_t> candidates(const std::string& module_name, const std::string& normalized) const {
    // A call target that is not text fails the test, as Python's
    // startswith on it would.
    for (const auto& [ctx, type] : bad_targets)
      if (paths[ctx] != normalized)
        throw Error(ErrorKind::Attribute, "'" + type + "' object has no attribute 'startswith'");
    // Sites are chosen only by their target and their file, and calls from the requested file
    // itself are left out.
    std::vector<size_t> out;
    auto reaches = [&](const std::string& t) {
      return t == module_name || (t.size() > module_name.size() && t.compare(0, module_name.size(), module_name) == 0 &&
                                  t[module_name.size()] == '.');
    };
    // With no dot in the module name, every target that reaches it has that name as its head.
    // "utils" and "utils.x" both file under "utils", while "utilsx.y" does not. A dotted name can
    // reach targets with other heads, so all sites are scanned instead.
    if (module_name.find('.') == std::string::npos) {
      auto it = by_head.find(module_name);
      if (it != by_head.end())
        for (size_t idx : it->second)
          if (paths[sites[idx].context] != normalized) out.push_back(idx);
    } else {
      for (size_t idx = 0; idx < sites.size(); ++idx)
        if (paths[sites[idx].context] != normalized && reaches(sites[idx].target)) out.push_back(idx);
    }
    return out;
  }
};

// Records that have no "module" key are skipped. The others contribute their module value
// unchanged, in stored order.
Json import_modules(const Json& records) {
  Json modules = Json::array();
  for (const Json& rec : as_list(records)) {
    const Json& m = as_map(rec);
    auto it = m.find("module");
    if (it != m.end()) modules.push_back(*it);
  }
  return modules;
}

}  // namespace

Json Codedesk::dependency_graph(const std::string& agent_id, const Json& file_paths, int64_t depth) {
  // More than ten paths are answered as an error before the store is read.
  if (as_list(file_paths).size() > 10) return error_result("Too many file paths. Please limit to 10 files per call.");
  auto snapshot = contexts_of(agent_id);
  const Json& contexts = *snapshot;
  as_list(contexts);

  CallerIndex callers;
  // Built at most once and shared by every requested file. An empty request builds nothing.
  if (!file_paths.empty()) callers.build(contexts);

  Json batch = Json::object();
  for (const Json& requested : file_paths) {
    // The raw text is the key of this file's report in "results", while the normalised path drives
    // every lookup. Two spellings of one file give two reports, and a repeated spelling overwrites
    // its earlier report.
    const std::string& req = as_text(requested, "file_path");
    const std::string normalized = py_normpath(req);
    const std::string file_basename = py_basename(normalized);
    const std::string module_name = file_stem(normalized);

    Json imports = import_modules(store()->get_file_imports(agent_id, normalized));
    Json importers = store()->find_importers(agent_id, module_name);
    Json imported_by = Json::array();
    for (const Json& rec : as_list(importers)) imported_by.push_back(require_key(rec, "file_path"));

    // The first stored context with this normalised path. It stays -1 when the file is not stored,
    // which leaves calls_to, external_packages and unused_functions empty.
    long found_idx = -1;
    for (size_t i = 0; i < callers.paths.size(); ++i)
      if (callers.paths[i] == normalized) {
        found_idx = static_cast<long>(i);
        break;
      }

    Json calls_to = Json::array();
    if (found_idx >= 0) {
      const Json& chunks = get_ref(contexts[static_cast<size_t>(found_idx)], "chunks", kEmptyList);
      for (const Json& chunk : as_list(chunks))
        for (const Json& call : as_list(outgoing_calls(chunk))) calls_to.push_back(call_entry(call, chunk));
    }

    // Calls from the other stored files that reach this module.
    Json called_by = Json::array();
    // Targets of calls from other files that reach this module, used below to decide whether a
    // function counts as used.
    std::vector<std::string> external_targets;
    for (size_t idx : callers.candidates(module_name, normalized)) {
      const CallSite& site = callers.sites[idx];
      external_targets.push_back(site.target);
      Json e = Json::object();
      e["caller"] = get_or(*site.chunk, "name", Json("unknown"));
      // The basename is taken from the context's stored path, not the normalised one.
      e["caller_file"] = py_basename(as_text(get_ref(contexts[site.context], "file_path", kEmptyText), "file_path"));
      e["line"] = get_or(*site.call, "line", Json(0));
      called_by.push_back(std::move(e));
    }

    Json packages = Json::object();
    Json unused = Json::array();
    if (found_idx >= 0) {
      const Json& found = contexts[static_cast<size_t>(found_idx)];
      const Json& externals = get_ref(found, "external_imports", kEmptyList);
      for (const Json& pkg : as_list(externals)) {
        // Non-text package entries are keyed by their py_str text. A repeated key keeps its first
        // entry. Version and installed state are not looked up, so they are always "unknown" and
        // true.
        std::string key = pkg.is_string() ? pkg.get<std::string>() : py_str(pkg);
        if (packages.contains(key)) continue;
        Json entry = Json::object();
        entry["version"] = "unknown";
        entry["installed"] = true;
        packages[key] = std::move(entry);
      }

      const Json& chunks = get_ref(found, "chunks", kEmptyList);
      for (const Json& chunk : as_list(chunks)) {
        const Json& type = get_ref(chunk, "type", kNull);
        if (!(type == "function" || type == "method")) continue;
        const Json& name = get_ref(chunk, "name", kEmptyText);
        const std::string& cname = as_text(name, "name");
        // Calls from inside the file may name the function in full or as "self." followed by
        // last_dotted_part of its name.
        const std::string self_target = "self." + last_dotted_part(cname);
        bool internal = false;
        // Searches every chunk of the same file, the function's own chunk included, so a function
        // that calls itself counts as used.
        for (const Json& other : as_list(chunks)) {
          for (const Json& call : as_list(calls_of(other))) {
            const Json& t = get_ref(call, "target", kNull);
            if (t == cname || t == self_target) {
              internal = true;
              break;
            }
          }
          if (internal) break;
        }
        // Another file reaches a function through "<module>.<name>" calls
        // whose last part is the function's own last part.
        bool external = false;
        // A call to the bare module name is skipped. Matching compares only last parts, so a
        // same-named function in another module also marks this one as used.
        for (const std::string& t : external_targets)
          if (t != module_name && last_dotted_part(t) == last_dotted_part(cname)) {
            external = true;
            break;
          }
        if (internal || external) continue;
        Json e = Json::object();
        e["function"] = name;
        e["line"] = get_or(chunk, "start_line", Json(0));
        e["reason"] = "no_external_callers";
        unused.push_back(std::move(e));
      }
    }

    Json transitive = Json::array();
    // Any depth above 1 adds exactly one further level, never more.
    if (depth > 1) {
      for (const Json& mod : imports) {
        // Each import is matched to a stored file by its stem. Only the first matching context is
        // used, because of the break below.
        std::string mod_basename = last_dotted_part(as_text(mod, "module"));
        for (const Json& ctx : contexts) {
          const Json& stored = get_ref(ctx, "file_path", kEmptyText);
          if (file_stem(as_text(stored, "file_path")) != mod_basename) continue;
          for (const Json& further :
               as_list(import_modules(store()->get_file_imports(agent_id, stored.get<std::string>())))) {
            Json e = Json::object();
            e["via"] = mod_basename;
            e["module"] = further;
            transitive.push_back(std::move(e));
          }
          break;
        }
      }
    }

    Json report = Json::object();
    report["status"] = "ok";
    report["file"] = file_basename;
    report["file_path"] = normalized;
    report["imports"] = imports;
    report["imported_by"] = std::move(imported_by);
    report["calls_to"] = std::move(calls_to);
    report["called_by"] = std::move(called_by);
    report["external_packages"] = std::move(packages);
    report["unused_functions"] = std::move(unused);
    // The counts are of import records and importer records as the store returned them, duplicates
    // included.
    report["graph_summary"] = file_basename + " depends on " + std::to_string(imports.size()) +
                              " modules and is used by " + std::to_string(importers.size()) + " modules";
    // The key appears only when at least one further import was found.
    if (!transitive.empty()) report["transitive_imports"] = std::move(transitive);
    batch[req] = std::move(report);
  }
  Json r = Json::object();
  r["status"] = "ok";
  r["results"] = std::move(batch);
  return r;
}

}  // namespace vm::codedesk
