/*
 * Converts JSON lists to vectors and number lists, and back again. read_elements is the shared
 * reader behind all of them: it checks that the value is a list, widens each element to double,
 * and records element kinds only once a non-float appears. vector_from_json turns the result into
 * a plain vector, or into a float32 array vector after narrowing. number_list_from_json reduces
 * the kinds to is_int flags. vector_from_number_list and to_number_list carry those flags between
 * number lists and plain vectors.
 */
#include "memory/embedding/vector_json.hpp"

#include <cmath>

#include "base/errors.hpp"
#include "base/json_numbers.hpp"

namespace vm::embedding {

// Uses the backing that is active at the time of the call, so a test switch made earlier applies
// here too.
VectorPtr vector_from_json(const Json& list, const char* arg) { return vector_from_json(list, arg, active_backing()); }

namespace {

// The elements of a list create_vector accepts, widened to double, with
// their kinds (empty when all are floats).
void read_elements(const Json& list, const char* arg, std::vector<double>& values,
                   std::vector<PlainVector::Kind>& kinds) {
  // A non-list fails before anything is read, and arg names the argument in the message.
  if (!list.is_array()) throw_type(std::string(arg) + " must be list, not " + py_type_name(list));
  values.reserve(list.size());
  bool all_float = true;
  for (const auto& x : list) {
    PlainVector::Kind kind = PlainVector::Kind::Float;
    if (x.is_number_float()) {
      values.push_back(x.get<double>());
    } else if (x.is_number_integer()) {
      // Unsigned JSON integers are read through uint64_t so that values above the int64 range keep
      // their magnitude.
      values.push_back(x.is_number_unsigned() ? static_cast<double>(x.get<uint64_t>())
                                              : static_cast<double>(x.get<int64_t>()));
      kind = PlainVector::Kind::Int;
    } else if (is_big_int(x)) {
      values.push_back(py_float_of(x));  // float(): OverflowError beyond the double range
      kind = PlainVector::Kind::Int;
    } else if (x.is_boolean()) {
      values.push_back(x.get<bool>() ? 1.0 : 0.0);
      kind = PlainVector::Kind::Bool;
    } else if (x.is_string()) {
      throw_value("could not convert string to float: " + py_repr(x));
    } else {
      throw_type(std::string("float() argument must be a string or a real number, not '") + py_type_name(x) + "'");
    }
    // kinds stays empty while every element so far is a float. The first non-float fills in Float
    // for each earlier element; the current value is already pushed, hence size() - 1. For [0.5,
    // 2], kinds becomes [Float] and then [Float, Int].
    if (kind != PlainVector::Kind::Float && all_float) {
      all_float = false;
      kinds.assign(values.size() - 1, PlainVector::Kind::Float);
    }
    if (!all_float) kinds.push_back(kind);
  }
}

}  // namespace

VectorPtr vector_from_json(const Json& list, const char* arg, Backing backing) {
  std::vector<double> values;
  std::vector<PlainVector::Kind> kinds;
  read_elements(list, arg, values, kinds);
  if (backing == Backing::Plain64) return std::make_shared<PlainVector>(std::move(values), std::move(kinds));
  // Each double is converted to the nearest float32, so 0.1 is stored as 0.10000000149011612.
  std::vector<float> narrowed(values.begin(), values.end());
  return std::make_shared<ArrayVector>(std::move(narrowed));
}

NumberList number_list_from_json(const Json& list, const char* arg) {
  NumberList out;
  std::vector<PlainVector::Kind> kinds;
  read_elements(list, arg, out.values, kinds);
  // is_int stays empty for an all-float list; Int and Bool elements both count as ints.
  if (!kinds.empty()) {
    out.is_int.resize(kinds.size());
    for (size_t i = 0; i < kinds.size(); ++i) out.is_int[i] = kinds[i] != PlainVector::Kind::Float;
  }
  return out;
}

bool number_list_is_elements(const NumberList& numbers) {
  // The plain backing keeps every number and its kind.
  if (active_backing() == Backing::Plain64) return true;
  // In the array backing any int or bool element fails, because the list form would give it back
  // as a float.
  for (bool i : numbers.is_int)
    if (i) return false;
  // A float fails when rounding it to float32 changes it: 0.5 passes and 0.1 fails. NaN is exempt
  // because NaN never compares equal to itself.
  for (double x : numbers.values)
    if (static_cast<double>(static_cast<float>(x)) != x && !std::isnan(x)) return false;
  return true;
}

VectorPtr vector_from_number_list(const NumberList& numbers) {
  // Kinds are kept only in the plain backing. Because is_int has lost the Bool/Int difference, a
  // bool comes back as Int here; everything else goes through create_vector.
  if (active_backing() == Backing::Plain64 && !numbers.is_int.empty()) {
    std::vector<PlainVector::Kind> kinds(numbers.values.size());
    for (size_t i = 0; i < kinds.size(); ++i)
      kinds[i] = numbers.is_int[i] ? PlainVector::Kind::Int : PlainVector::Kind::Float;
    return std::make_shared<PlainVector>(numbers.values, std::move(kinds));
  }
  return create_vector(numbers.values);
}

NumberList to_number_list(const Vector& v) {
  NumberList out;
  out.values = v.tolist();
  if (v.backing() == Backing::Plain64) {
    // The cast relies on Plain64 being set only by PlainVector's constructor.
    auto kinds = static_cast<const PlainVector&>(v).kinds();
    if (!kinds.empty()) {
      out.is_int.resize(kinds.size());
      for (size_t i = 0; i < kinds.size(); ++i) out.is_int[i] = kinds[i] != PlainVector::Kind::Float;
    }
  }
  return out;
}

}  // namespace vm::embedding
