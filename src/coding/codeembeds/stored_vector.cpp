/*
 * Builds StoredVector values and answers questions about them. Each accessor checks `other` first,
 * so a value is either a number list or the raw JSON it was read as. make_stored from JSON sorts a
 * value into one of those two forms, and text() formats the chosen form once, on first call, for
 * the file writers to copy.
 */
#include "coding/codeembeds/stored_vector.hpp"

namespace vm::codeembeds {

bool StoredVector::truthy() const { return other ? py_truthy(*other) : !numbers.values.empty(); }

const char* StoredVector::type_name() const { return other ? py_type_name(*other) : "list"; }

const std::string& StoredVector::text() const {
  formatted_.run([this] {
    // Made whole before it is kept: a format cut short by running out of
    // memory leaves nothing behind for the next try.
    std::string text;
    if (other) json_dump_append(text, *other);
    else dump_number_list_append(text, numbers);
    text_ = std::move(text);
  });
  return text_;
}

Json StoredVector::to_json() const {
  return other ? *other : number_list_json(numbers);
}

StoredVectorPtr make_stored(std::vector<double> values) {
  auto v = std::make_shared<StoredVector>();
  v->numbers.values = std::move(values);
  return v;
}

StoredVectorPtr make_stored(NumberList values) {
  auto v = std::make_shared<StoredVector>();
  v->numbers = std::move(values);
  return v;
}

StoredVectorPtr make_stored(const Json& value) {
  auto v = std::make_shared<StoredVector>();
  bool numeric = value.is_array();
  if (numeric)
    for (const Json& x : value)
      if (!x.is_number()) {
        numeric = false;
        break;
      }
  // Integers beyond the exact range of a double keep their JSON form.
  if (numeric)
    for (const Json& x : value)
      if (x.is_number_integer()) {
        long double d = x.is_number_unsigned() ? static_cast<long double>(x.get<uint64_t>())
                                               : static_cast<long double>(x.get<int64_t>());
        // 9007199254740992 is 2^53, the largest magnitude up to which every integer converts to a
        // double exactly. An integer such as 2^53+1 would round, so its list is kept as raw JSON
        // and its text stays as it was read.
        if (d > 9007199254740992.0L || d < -9007199254740992.0L) {
          numeric = false;
          break;
        }
      }
  if (!numeric) {
    v->other = std::make_shared<const Json>(value);
    return v;
  }
  bool any_int = false;
  for (const Json& x : value) any_int = any_int || x.is_number_integer();
  v->numbers.values.reserve(value.size());
  // The kinds are recorded only when some element is an integer, so a list of floats leaves is_int
  // empty.
  if (any_int) v->numbers.is_int.reserve(value.size());
  for (const Json& x : value) {
    v->numbers.values.push_back(x.get<double>());
    if (any_int) v->numbers.is_int.push_back(x.is_number_integer());
  }
  return v;
}

bool all_zero(const StoredVector& v) {
  if (!v.is_numbers()) return false;
  for (double x : v.numbers.values)
    if (x != 0.0) return false;
  return true;
}

}  // namespace vm::codeembeds
