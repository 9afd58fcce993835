/*
 * Small path and chunk-hash helpers the code tools share: file stems, dotted suffixes, normalised
 * context paths and walks over the hash ids stored in file contexts. context_path feeds
 * find_context, and for_each_chunk_hash is the one walk that for_each_hash_id and collect_hash_ids
 * build on, so a change to which hash ids count affects all three.
 */
#include "coding/codedesk/paths.hpp"

#include "base/files.hpp"
#include "base/text.hpp"
#include "coding/codedesk/records.hpp"

namespace vm::codedesk {

std::string file_stem(std::string_view path) { return py_splitext(py_basename(path)).first; }

std::string last_dotted_part(std::string_view dotted) {
  size_t dot = dotted.rfind('.');
  // For "a.b.c" this gives "c"; with no dot it gives the whole text.
  return std::string(dot == std::string_view::npos ? dotted : dotted.substr(dot + 1));
}

std::string context_path(const Json& context) {
  const Json& path = get_ref(context, "file_path", kEmptyText);
  return py_normpath(as_text(path, "file_path"));
}

long find_context(const Json& contexts, const std::string& normalized) {
  const Json& list = as_list(contexts);
  for (size_t i = 0; i < list.size(); ++i)
    if (context_path(list[i]) == normalized) return static_cast<long>(i);
  return -1;
}

void for_each_chunk_hash(const Json& context, const std::function<void(const Json&)>& f) {
  const Json& chunks = get_ref(context, "chunks", kEmptyList);
  for (const Json& chunk : as_list(chunks)) {
    const Json& h = get_ref(chunk, "hash_id", kNull);
    if (py_truthy(h)) f(h);
  }
}

void for_each_hash_id(const Json& contexts, const std::function<void(const Json&)>& f) {
  for (const Json& ctx : as_list(contexts)) for_each_chunk_hash(ctx, f);
}

void collect_hash_ids(const Json& contexts, Json& out) {
  for_each_hash_id(contexts, [&](const Json& h) { out.push_back(h); });
}

}  // namespace vm::codedesk
