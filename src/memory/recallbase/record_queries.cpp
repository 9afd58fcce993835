#include "memory/recallbase/record_queries.hpp"

#include <algorithm>

#include "base/json_access.hpp"
#include "base/json_numbers.hpp"
#include "base/pynum.hpp"

namespace vm::recallbase {

Json find_by_id_prefix(const std::vector<Json>& records, std::string_view id) {
  for (const Json& r : records) {
    const Json& v = get_ref(r, "id", kEmptyText);
    if (v.is_string()) {
      if (v.get_ref<const std::string&>().starts_with(id)) return r;
    } else if (py_str(v).starts_with(id)) {
      return r;
    }
  }
  return nullptr;
}

std::optional<size_t> find_exact_id(const std::vector<Json>& records, std::string_view id) {
  for (size_t i = 0; i < records.size(); ++i) {
    const Json& v = get_ref(records[i], "id", kNull);
    if (v.is_string() && v.get_ref<const std::string&>() == id) return i;
  }
  return std::nullopt;
}

bool passes_filter(const Json& record, const char* key, const std::optional<std::string>& filter) {
  if (!filter || filter->empty()) return true;
  const Json& v = get_ref(record, key, kNull);
  return v.is_string() && v.get_ref<const std::string&>() == *filter;
}

int64_t count_matching(const std::vector<Json>& records, const char* key, const std::optional<std::string>& filter) {
  if (!filter || filter->empty()) return static_cast<int64_t>(records.size());
  int64_t n = 0;
  for (const Json& r : records) n += passes_filter(r, key, filter) ? 1 : 0;
  return n;
}

Json typed_memory_counts(const std::vector<Json>& memories) {
  Json counts = Json::object();
  for (const char* type : {"episodic", "semantic", "procedural", "working"})
    counts[type] = count_matching(memories, "memory_type", std::string(type));
  return counts;
}

Json list_newest_first(const std::vector<Json>& records, const char* key, const std::optional<std::string>& filter,
                       std::optional<int64_t> start, std::optional<int64_t> stop) {
  struct Item {
    const Json* key;
    const Json* record;
  };
  std::vector<Item> items;
  for (const Json& r : records)
    if (passes_filter(r, key, filter)) items.push_back(Item{&get_ref(r, "created_at", kEmptyText), &r});

  // Python compares the keys only when there are two or more; texts order by
  // code point, numbers by value, and any other mix is a TypeError.
  if (items.size() > 1) {
    const bool texts = items[0].key->is_string();
    for (const Item& it : items) {
      const bool ok = texts ? it.key->is_string() : is_py_number(*it.key);
      if (!ok || (!texts && !is_py_number(*items[0].key))) throw_unorderable(*it.key, *items[0].key);
    }
    // Newest first with ties in file order: a stable descending sort. When
    // only a short head of the order is asked for, a partial sort with the
    // file position as tie-break gives the same head.
    auto newer = [texts](const Item& a, const Item& b) {
      if (texts) return a.key->get_ref<const std::string&>() > b.key->get_ref<const std::string&>();
      return py_number_compare(*a.key, *b.key) > 0;
    };
    const bool short_head =
        start.value_or(0) >= 0 && stop && *stop >= 0 && static_cast<size_t>(*stop) < items.size() / 4;
    if (short_head) {
      auto before = [&](const Item& a, const Item& b) {
        if (newer(a, b)) return true;
        if (newer(b, a)) return false;
        return a.record < b.record;  // file order
      };
      std::partial_sort(items.begin(), items.begin() + *stop, items.end(), before);
    } else {
      std::stable_sort(items.begin(), items.end(), newer);
    }
  }
  const SliceBounds b = py_slice(items.size(), start, stop);
  Json out = Json::array();
  for (size_t i = b.begin; i < b.end; ++i) out.push_back(*items[i].record);
  return out;
}

}  // namespace vm::recallbase
