#include "outside/chunkvault/stored_shapes.hpp"

#include "base/errors.hpp"
#include "store/load_errors.hpp"

namespace vm::chunkvault {
namespace {

// The document, or nullopt when the text is no JSON we can read (bad syntax,
// bad UTF-8, nested past the reader's depth). A read cut short by the
// machine (no memory) raises: the file is not at fault.
std::optional<Json> parse(std::string_view text) {
  try {
    return json_loads(text);
  } catch (const std::exception&) {
    if (!store::load_error_is_damage(std::current_exception())) throw;
    return std::nullopt;
  }
}

bool text_at(const Json& m, const char* key) {
  auto it = m.find(key);
  return it != m.end() && it->is_string();
}

bool import_record(const Json& rec) {
  if (!rec.is_object() || !text_at(rec, "module")) return false;
  auto names = rec.find("names");
  return names == rec.end() || names->is_array();
}

}  // namespace

std::optional<Json> parse_context_file(std::string_view text) {
  std::optional<Json> doc = parse(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto order = doc->find("order");
  auto context = doc->find("context");
  if (order == doc->end() || !order->is_number_integer()) return std::nullopt;
  if (context == doc->end() || !context->is_object() || !text_at(*context, "file_path")) return std::nullopt;
  auto imports = doc->find("imports");
  if (imports != doc->end()) {
    if (!imports->is_array()) return std::nullopt;
    for (const Json& rec : *imports)
      if (!import_record(rec)) return std::nullopt;
  }
  return doc;
}

std::optional<Json> parse_cached_chunk(std::string_view text) {
  std::optional<Json> doc = parse(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto vector = doc->find("vector");
  if (vector != doc->end()) {
    if (!vector->is_array()) return std::nullopt;
    for (const Json& x : *vector)
      if (!x.is_number()) return std::nullopt;
  }
  return doc;
}

std::optional<Json> parse_global_index(std::string_view text) {
  std::optional<Json> doc = parse(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  return doc;
}

}  // namespace vm::chunkvault
