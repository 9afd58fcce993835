// Path and chunk helpers shared by the code tools.
#pragma once
#include <functional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace vm::codedesk {

// The file stem: the base name without its extension.
std::string file_stem(std::string_view path);
// The part after the last ".", or the whole text.
std::string last_dotted_part(std::string_view dotted);
// A stored file context's path as the tools compare it: its "file_path"
// (the empty text when missing) normalised.
std::string context_path(const Json& context);
// Index of the first context in `contexts` whose path normalises to
// `normalized`, or -1.
long find_context(const Json& contexts, const std::string& normalized);
// Calls f(hash_id) for every true hash_id of every chunk of one context, in
// order, repeats kept; the reference points into `context`.
void for_each_chunk_hash(const Json& context, const std::function<void(const Json&)>& f);
// The same for every context of the list `contexts`.
void for_each_hash_id(const Json& contexts, const std::function<void(const Json&)>& f);
// The same hash ids, copied into `out`.
void collect_hash_ids(const Json& contexts, Json& out);

}  // namespace vm::codedesk
