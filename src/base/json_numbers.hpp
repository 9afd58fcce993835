// Python's numbers inside JSON values: integers of any size, float() of a
// number and exact comparison between ints and floats.
//
// Json holds integers in int64 or uint64 only. Python's json reads and
// writes integers of any size, and a file written by another program may
// hold one, so an integer beyond both ranges is kept as its decimal text in
// a Json binary value with a reserved subtype. Only json_numbers.cpp knows
// that encoding; everything else asks is_big_int/big_int_digits. A big
// integer is always outside the int64 and uint64 ranges (an integer that
// fits is an ordinary Json integer), so two integers are equal exactly when
// their kinds and values or digits are.
#pragma once
#include <compare>
#include <cstddef>
#include <string_view>

#include "base/json.hpp"

namespace vm {

// Python's default limit on int <-> decimal text (sys.int_max_str_digits):
// json.loads and json.dumps raise ValueError beyond it.
inline constexpr size_t kMaxIntDigits = 4300;

// The integer of the decimal text `-?(0|[1-9][0-9]*)`: an int64 or uint64
// Json when it fits, else a big integer. Throws Python's ValueError when
// the text has more than kMaxIntDigits digits.
Json json_int_from_decimal(std::string_view text);
bool is_big_int(const Json& v);
// The decimal text of a big integer ("-" and digits, no leading zeros).
std::string_view big_int_digits(const Json& v);

// An int of any size or a float (JSON true/false are not numbers).
inline bool is_json_number(const Json& v) { return v.is_number() || is_big_int(v); }
// A Python number: bool, int of any size or float.
inline bool is_py_number(const Json& v) { return v.is_boolean() || is_json_number(v); }
// An int of any size, bool included (Python's isinstance(v, int)).
inline bool is_py_int(const Json& v) { return v.is_boolean() || v.is_number_integer() || is_big_int(v); }

// float(v) of a Python number, correctly rounded; an int beyond the double
// range raises OverflowError "int too large to convert to float".
double py_float_of(const Json& v);

// a + b of two ints of any size (bool included), exact as Python's.
Json py_int_add(const Json& a, const Json& b);

// Python's order of two Python numbers, exact between ints and floats
// (2**53 + 1 > float(2**53)); NaN is unordered.
std::partial_ordering py_number_compare(const Json& a, const Json& b);

}  // namespace vm
