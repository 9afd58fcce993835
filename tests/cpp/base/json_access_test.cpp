// Python's dict and list operations on Json values: values, fallbacks and
// the exact error each misuse raises.
#include <gtest/gtest.h>

#include <functional>

#include "base/errors.hpp"
#include "base/json_access.hpp"

namespace vm {
namespace {

// If nothing is thrown it returns a Runtime "no error" pair, which cannot match any expected case.
std::pair<ErrorKind, std::string> error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return {e.kind(), e.what()};
  }
  return {ErrorKind::Runtime, "no error"};
}

TEST(JsonAccess, GetAndRequire) {
  const Json m = json_loads(R"({"a": null, "b": [1], "s": "xé"})");
  // A stored null is returned as it is; the fallback applies only to a missing key.
  EXPECT_TRUE(get_or(m, "a", 5).is_null());  // a stored null stays null
  EXPECT_EQ(get_or(m, "zz", 5), 5);
  // get_ref returns a reference to the fallback object itself, not a copy of it.
  EXPECT_EQ(&get_ref(m, "zz", kEmptyList), &kEmptyList);
  EXPECT_EQ(require_key(m, "b"), Json::array({1}));
  // "xé" is three bytes but counts as two characters; the object counts its three keys.
  EXPECT_EQ(py_len(m["s"]), 2);
  EXPECT_EQ(py_len(m), 3);
}

TEST(JsonAccess, ErrorsAsPythonRaisesThem) {
  const Json list = Json::array({1});
  const Json m = Json::object();
  const std::pair<ErrorKind, std::string> cases[] = {
      {ErrorKind::Attribute, "'list' object has no attribute 'get'"},
      {ErrorKind::Type, "'int' object is not iterable"},
      {ErrorKind::Key, "missing"},
      {ErrorKind::Type, "name must be str, not NoneType"},
      {ErrorKind::Attribute, "'int' object has no attribute 'lower'"},
      {ErrorKind::Type, "object of type 'float' has no len()"},
      {ErrorKind::Type, "'<' not supported between instances of 'int' and 'str'"},
  };
  const std::function<void()> calls[] = {
      [&] { get_or(list, "k", 1); },
      [&] { as_list(Json(3)); },
      [&] { require_key(m, "missing"); },
      [&] { as_text(Json(), "name"); },
      [&] { text_for_method(Json(1), "lower"); },
      [&] { py_len(Json(1.5)); },
      [&] { throw_unorderable(Json(1), Json("a")); },
  };
  // cases and calls are paired by index, so both arrays must keep the same order and length.
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(error_of(calls[i]), cases[i]) << i;
  // Key errors show their text quoted, the way Python's str(KeyError) does; other kinds show it
  // bare.
  EXPECT_EQ(error_text(Error(ErrorKind::Key, "k")), "'k'");
  EXPECT_EQ(error_text(Error(ErrorKind::Value, "v")), "v");
}

}  // namespace
}  // namespace vm
