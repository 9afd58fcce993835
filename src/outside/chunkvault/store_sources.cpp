/*
 * Derives what the store keeps beside each context: a source stamp of size and mtime in
 * nanoseconds, the import records found in the chunks' contents, and the external packages among
 * those imports. Staleness later compares the stamp kept at store time with a fresh source_stamp
 * of the same path. external_packages relies on the per-agent stem counts that count_stem keeps
 * current as paths are stored and removed, so a module named after one of the agent's own files is
 * never reported as a package.
 */
#include "outside/chunkvault/store_sources.hpp"

#include <array>
#include <unordered_set>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "outside/splitwork/imports.hpp"
#include "outside/splitwork/language.hpp"
#include "store/data_files.hpp"
#include "store/file_stamp.hpp"

namespace vm::chunkvault {

Json source_stamp_of(const store::FileStamp& stamp) {
  Json s = Json::object();
  s["size"] = stamp.size;
  s["mtime_ns"] = stamp.mtime_ns;
  return s;
}

Json source_stamp(const std::string& file_path) {
  const std::optional<store::FileStamp> st = store::followed_stamp(file_path);
  return st ? source_stamp_of(*st) : Json();
}

// Apart from the null cases, any difference counts: the same size with a newer mtime_ns is stale.
bool stale_source(const Json& stored, const Json& now) {
  // "No file now" never matches "no file then": a context without a file
  // rests on nothing the disk holds.
  return stored.is_null() || now.is_null() || !py_equal(now, stored);
}

void remove_context_file(const std::string& path) { store::remove_data_file(path); }

Json imports_of_chunks(const Json& chunks, const std::string& language, const std::string& file_path) {
  std::string lang = language;
  // A language in the line-based family carries no import grammar of its own, so the language is
  // taken from the path instead, e.g. "auto" for "src/app.py".
  if (outside::family_of(lang) == outside::SourceFamily::Lines) lang = outside::detect_language(file_path);
  Json out = Json::array();
  std::unordered_set<std::string> seen;
  if (!chunks.is_array()) return out;
  for (const Json& chunk : chunks) {
    if (!chunk.is_object()) continue;
    auto content = chunk.find("content");
    if (content == chunk.end() || !content->is_string()) continue;
    auto start = chunk.find("start_line");
    int64_t offset = start != chunk.end() && start->is_number_integer() ? start->get<int64_t>() - 1 : -1;
    for (Json& rec : outside::extract_imports(lang, content->get_ref<const std::string&>())) {
      // The first record of each module wins across all chunks; a later import of the same module
      // is dropped even if it names other things.
      if (!seen.insert(rec["module"].get<std::string>()).second) continue;
      if (offset >= 0) rec["line"] = rec["line"].get<int64_t>() + offset;
      out.push_back(std::move(rec));
    }
  }
  return out;
}

// "a/util.py" and "b/util.rs" share the stem "util", which then counts 2; removing one leaves 1
// and removing the other erases the key.
void count_stem(StemCounts& stems, const std::string& norm_path, int delta) {
  std::string stem = py_splitext(py_basename(norm_path)).first;
  if (delta > 0) {
    stems[stem] += static_cast<uint32_t>(delta);
    return;
  }
  auto it = stems.find(stem);
  if (it == stems.end()) return;
  // A count at or below the amount taken away erases the key, so a count never wraps below zero;
  // taking away an absent stem does nothing.
  if (it->second <= static_cast<uint32_t>(-delta)) stems.erase(it);
  else it->second -= static_cast<uint32_t>(-delta);
}

Json external_packages(const Json& imports, const std::string& file_path, const StemCounts& stems) {
  static constexpr std::array<const char*, 10> kSourceExt{".py", ".js",  ".ts", ".jsx", ".tsx",
                                                          ".h",  ".hpp", ".go", ".rs",  ".java"};
  std::string dir = py_dirname(file_path);
  Json out = Json::array();
  std::unordered_set<std::string> seen;
  for (const Json& rec : imports) {
    const std::string& module = rec["module"].get_ref<const std::string&>();
    // Relative imports (leading dot) and empty module names never name an external package.
    if (module.empty() || module[0] == '.') continue;
    // Only the part before the first dot counts, e.g. "numpy.linalg" gives "numpy"; a module
    // without a dot is kept whole.
    std::string top = module.substr(0, module.find('.'));
    if (top.empty() || stems.count(top) || seen.count(top)) continue;
    // Local when a file or folder of that name sits beside the file or at
    // the project's top (the working directory).
    bool local = false;
    // The first base looks beside the file and the second in the working directory; when the file
    // has no folder, both bases are the same name and are simply checked twice.
    for (const std::string& base : {dir.empty() ? top : path_join(dir, top), top}) {
      local = local || user_path_exists(base);
      for (const char* ext : kSourceExt) local = local || user_path_exists(base + ext);
    }
    if (local) continue;
    seen.insert(top);
    out.push_back(top);
  }
  return out;
}

}  // namespace vm::chunkvault
