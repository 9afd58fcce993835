/*
 * Reads caller-given memory records as Python's dict.get would, and raises Python's own error text
 * when a value has the wrong type. record_get first checks through require_record that the record
 * is a map, then scans its keys. The text and score readers are built on record_get.
 * rank_descending turns a list of scores into an order of indices.
 */
#include "memory/embedbank/memory_record.hpp"

#include <algorithm>
#include <numeric>

#include "base/errors.hpp"
#include "base/json_numbers.hpp"
#include "base/pynum.hpp"
#include "base/text.hpp"

namespace vm::embedbank {

namespace {
// A static fallback, so that record_text_value can return a reference that stays valid after the
// call when a record has no content key.
const Json kEmptyText = "";
}

const Json& require_record(const Json& record) {
  if (!record.is_object())
    throw Error(ErrorKind::Attribute, std::string("'") + py_type_name(record) + "' object has no attribute 'get'");
  return record;
}

const Json* record_get(const Json& record, std::string_view key) {
  // A linear scan of the record's few keys, without building a key string.
  for (const auto& [k, v] : require_record(record).get_ref<const Json::object_t&>())
    if (std::string_view(k) == key) return &v;
  return nullptr;
}

const Json& record_text_value(const Json& record) {
  const Json* restated = record_get(record, "lossless_restatement");
  // A falsy restatement (null, empty text, 0) falls through to content, just as Python's `or`
  // does.
  if (restated && py_truthy(*restated)) return *restated;
  const Json* content = record_get(record, "content");
  return content ? *content : kEmptyText;
}

const std::string& text_of(const Json& value) {
  if (!value.is_string())
    throw Error(ErrorKind::Attribute, std::string("'") + py_type_name(value) + "' object has no attribute 'lower'");
  return value.get_ref<const std::string&>();
}

std::vector<std::string> lowered_texts(const Json& value) {
  if (!value.is_array()) throw_type(std::string("'") + py_type_name(value) + "' object is not iterable");
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const Json& x : value) out.push_back(py_lower(text_of(x)));
  return out;
}

double number_of(const Json& value, const char* what) {
  if (!is_py_number(value)) throw_type(std::string(what) + py_type_name(value) + "'");
  return py_float_of(value);
}

double score_of(const Json& hit, std::string_view key) {
  const Json* v = record_get(hit, key);
  if (!v) return 0.0;
  return number_of(*v, "'<' not supported between instances of 'float' and '");
}

std::vector<size_t> rank_descending(const std::vector<double>& scores, std::optional<int64_t> limit) {
  std::vector<size_t> order(scores.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // keep is the end of the slice [:limit] over all indices. With 10 scores: no limit gives 10, a
  // limit of 3 gives 3, and a limit of -2 gives 8.
  size_t keep = py_slice(order.size(), std::nullopt, limit).end;
  // partial_sort is used only when fewer than a quarter of the indices are kept. With 100 scores,
  // a limit of 10 takes this branch and a limit of 30 takes stable_sort.
  if (keep < order.size() / 4) {
    // Only the first few: ties broken by position give the stable order.
    auto first = order.begin() + static_cast<std::ptrdiff_t>(keep);
    std::partial_sort(order.begin(), first, order.end(),
                      [&](size_t a, size_t b) { return scores[a] > scores[b] || (!(scores[b] > scores[a]) && a < b); });
  } else {
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return scores[a] > scores[b]; });
  }
  order.resize(keep);
  return order;
}

}  // namespace vm::embedbank
