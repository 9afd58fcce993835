#include "outside/chunkvault/hash_uses.hpp"

namespace vm::chunkvault {
namespace {

// The hash ids of a record as a walk over its chunks meets them, or false
// when the record is irregular (the walk would fail or meet a non-text id).
template <class F>
bool each_hash_id(const Json& record, F&& f) {
  if (!record.is_object()) return false;
  auto chunks = record.find("chunks");
  if (chunks == record.end()) return true;
  if (!chunks->is_array()) return false;
  for (const Json& chunk : *chunks)
    if (!chunk.is_object()) return false;
  for (const Json& chunk : *chunks) {
    auto h = chunk.find("hash_id");
    if (h == chunk.end() || !py_truthy(*h)) continue;
    if (!h->is_string()) return false;
  }
  for (const Json& chunk : *chunks) {
    auto h = chunk.find("hash_id");
    if (h != chunk.end() && py_truthy(*h)) f(h->get_ref<const std::string&>());
  }
  return true;
}

}  // namespace

void count_hash_ids(HashUses& uses, const Json& record, int delta) {
  const bool regular = each_hash_id(record, [&](const std::string& h) {
    if (delta > 0) {
      ++uses.count[h];
    } else if (auto it = uses.count.find(h); it != uses.count.end() && --it->second == 0) {
      uses.count.erase(it);
    }
  });
  if (!regular) uses.irregular = delta > 0 ? uses.irregular + 1 : uses.irregular - 1;
}

}  // namespace vm::chunkvault
