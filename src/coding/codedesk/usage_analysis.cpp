// usage_analysis: the functions a file defines, which of them other files
// call through the file's module name, which have no caller at all, and the
// parameters a function's body never mentions.
#include <unordered_set>

#include "base/files.hpp"
#include "base/json_numbers.hpp"
#include "base/regex.hpp"
#include "base/text.hpp"
#include "coding/codedesk/codedesk.hpp"
#include "coding/codedesk/paths.hpp"
#include "coding/codedesk/records.hpp"

namespace vm::codedesk {
namespace {

// Only "function" and "method" chunks count as definitions and are checked for unused parameters.
// Classes and blocks are not.
bool is_function_chunk(const Json& chunk) {
  const Json& type = get_ref(chunk, "type", kNull);
  return type == "function" || type == "method";
}

bool starts_with(const std::string& s, const std::string& prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// Byte offset of the first "line:<n>" followed by one whitespace character.
std::optional<size_t> find_line_marker(const std::string& text, const std::string& number) {
  const std::string needle = "line:" + number;
  // Every hit is checked, because "line:1" also matches inside "line:12". In "line:12 x\nline:1
  // y", the hit at offset 0 is followed by '2' and skipped, and offset 10 is returned.
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) {
    size_t next = pos + needle.size();
    // A marker at the very end of the text, with nothing after it, ends the search.
    if (next >= text.size()) break;
    if (py_isspace(utf8_decode_next(text, next))) return pos;
  }
  return std::nullopt;
}

// The part of a function's lower-cased content that follows its signature:
// from the marker of the line after start_line, when start_line's own marker
// is there; the whole content when there are no markers.
std::string body_of(const std::string& full_content, const Json& start_line) {
  if (start_line.is_null()) return full_content;
  // When start_line's own marker is absent, the content is taken to have no markers, and all of it
  // is searched.
  if (!find_line_marker(full_content, py_str(start_line))) return full_content;
  Json next;
  // The next line number follows Python addition. Ints and floats add one, and any other type
  // raises the TypeError Python would.
  if (is_py_int(start_line)) next = py_int_add(start_line, 1);
  else if (start_line.is_number_float()) next = start_line.get<double>() + 1.0;
  else
    throw_type(std::string("can only concatenate ") + py_type_name(start_line) + " (not \"int\") to " +
               py_type_name(start_line));
  // If the marker for start_line + 1 is absent, for example in a one-line function, the body is
  // empty and every parameter counts as unused.
  auto pos = find_line_marker(full_content, py_str(next));
  return pos ? full_content.substr(*pos) : std::string();
}

bool mentions_word(const std::string& body, const std::string& name) {
  // Matches the escaped name as a whole word, so parameter "n" is not found inside "name", and
  // regex characters in a name match literally.
  Regex re("\\b" + regex_escape(name) + "\\b");
  return re.contains(body);
}

}  // namespace

// Works only from the agent's stored contexts and reads nothing from disk, so results reflect the
// last indexing.
Json Codedesk::usage_analysis(const std::string& agent_id, const std::string& file_path) {
  const std::string normalized = py_normpath(file_path);
  auto snapshot = contexts_of(agent_id);
  const Json& contexts = *snapshot;
  long idx = find_context(contexts, normalized);
  // The lookup uses the normalized path, but the error quotes the path as given.
  if (idx < 0) return error_result("File not indexed: " + file_path);
  const Json& found = contexts[static_cast<size_t>(idx)];
  const Json& chunks = get_ref(found, "chunks", kEmptyList);

  Json defined = Json::array();
  for (const Json& chunk : as_list(chunks)) {
    if (!is_function_chunk(chunk)) continue;
    Json entry = Json::object();
    entry["name"] = get_or(chunk, "name", Json());
    entry["line"] = get_or(chunk, "start_line", Json());
    defined.push_back(std::move(entry));
  }
  // The module name is the file name without its extension. For utils.py, calls from other files
  // to "utils" or "utils.parse" count, and "parse" is recorded.
  const std::string module_name = file_stem(normalized);

  Json used_externally = Json::array();
  std::unordered_set<std::string> external_set;
  for (const Json& ctx : contexts) {
    // Skipping the file's own context means its own calls through its module name never count as
    // external.
    if (context_path(ctx) == normalized) continue;
    const Json& ctx_chunks = get_ref(ctx, "chunks", kEmptyList);
    for (const Json& chunk : as_list(ctx_chunks)) {
      const Json& calls = get_ref(chunk, "calls", kEmptyList);
      for (const Json& call : as_list(calls)) {
        const Json& target = get_ref(call, "target", kEmptyText);
        const std::string& t = as_text(target, "target");
        if (t != module_name && !starts_with(t, module_name + ".")) continue;
        // Only the last dotted part is kept, deduplicated in first-seen order, so "utils.sub.f"
        // and "utils.f" both record f once.
        std::string short_name = last_dotted_part(t);
        if (external_set.insert(short_name).second) used_externally.push_back(short_name);
      }
    }
  }

  std::unordered_set<std::string> used_internal;
  for (const Json& chunk : as_list(chunks)) {
    const Json& calls = get_ref(chunk, "calls", kEmptyList);
    for (const Json& call : as_list(calls)) {
      const Json& target = get_ref(call, "target", kEmptyText);
      const std::string& t = as_text(target, "target");
      // Calls through "self." count by their last part. Other calls count only when they equal a
      // defined name exactly.
      if (starts_with(t, "self.")) {
        used_internal.insert(last_dotted_part(t));
        continue;
      }
      for (const Json& entry : defined)
        if (entry["name"] == t) {
          used_internal.insert(t);
          break;
        }
    }
  }

  Json unused = Json::array();
  for (const Json& entry : defined) {
    // Definitions compare by their last dotted part, so Cls.run counts as used when another file
    // calls utils.run or this file calls self.run.
    std::string short_name = last_dotted_part(as_text(entry["name"], "name"));
    if (!external_set.count(short_name) && !used_internal.count(short_name)) unused.push_back(entry);
  }

  Json unused_params = Json::array();
  for (const Json& chunk : as_list(chunks)) {
    if (!is_function_chunk(chunk)) continue;
    const Json& params = get_ref(chunk, "parameters", kEmptyList);
    const Json& content = get_ref(chunk, "content", kEmptyText);
    // Content and parameter names are both lower-cased, so the word check ignores case.
    std::string full_content = py_lower(as_text(content, "content"));
    const Json& start_line = get_ref(chunk, "start_line", kNull);
    std::string body = body_of(full_content, start_line);
    for (const Json& param : as_list(params)) {
      std::string pname = py_lower(as_text(require_key(param, "name"), "name"));
      if (pname == "self" || pname == "cls") continue;
      if (mentions_word(body, pname)) continue;
      Json e = Json::object();
      e["function"] = get_or(chunk, "name", Json());
      e["param"] = pname;
      // The entry takes the function's start line, which is null when the chunk has none.
      e["line"] = start_line;
      unused_params.push_back(std::move(e));
    }
  }

  Json r = Json::object();
  r["functions_defined"] = std::move(defined);
  r["functions_used_externally"] = std::move(used_externally);
  r["functions_unused"] = std::move(unused);
  r["parameters_unused"] = std::move(unused_params);
  return r;
}

}  // namespace vm::codedesk
