// Python number semantics: int(), round(), sum() of floats (3.12+), slices.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace vm {

// int(x) for a float: truncation toward zero; NaN -> ValueError, inf ->
// OverflowError; values beyond int64 saturate.
int64_t py_int(double x);
// int(text) as Python parses it (white space, one sign, Nd digits of any
// script, single "_" between digits); throws ValueError
// "invalid literal for int() with base 10: '<text>'" otherwise.
int64_t py_int_text(std::string_view text);
// round(x, n): exact binary value, ties to even; non-finite values pass.
double py_round(double x, int ndigits);
// Python 3.12+ sum() of floats (Neumaier compensation), element order.
double neumaier_sum(std::span<const double> xs);

// Resolved bounds of seq[start:stop] for a sequence of length n.
struct SliceBounds {
  size_t begin, end;
};
SliceBounds py_slice(size_t n, std::optional<int64_t> start, std::optional<int64_t> stop);

// Saturating int64 arithmetic for offset+limit, 2*limit and the like.
int64_t sat_add(int64_t a, int64_t b);
int64_t sat_mul(int64_t a, int64_t b);

}  // namespace vm
