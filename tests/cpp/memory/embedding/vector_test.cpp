// Both vector backings: arithmetic, list forms, similarity, failures.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/errors.hpp"
#include "memory/embedding/vector.hpp"

namespace E = vm::embedding;

namespace {

// Runs the body with the given backing active, restoring the default.
struct BackingScope {
  // The destructor always restores Array32 rather than whatever was active before, so every test
  // leaves Array32 as the active backing.
  explicit BackingScope(E::Backing b) { E::set_active_backing(b); }
  ~BackingScope() { E::set_active_backing(E::Backing::Array32); }
};

// Returns the kind of the vm::Error that f throws; other exception types propagate. When nothing
// is thrown it records a failure and returns Runtime only so that the caller's comparison has a
// value.
vm::ErrorKind kind_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const vm::Error& e) {
    return e.kind();
  }
  ADD_FAILURE() << "no error raised";
  return vm::ErrorKind::Runtime;
}

// The scope member is constructed before each test body runs, so every TEST_P below runs with the
// parameter's backing active and is reset afterwards.
class BothBackings : public ::testing::TestWithParam<E::Backing> {
 protected:
  BackingScope scope{GetParam()};
  bool array() const { return GetParam() == E::Backing::Array32; }
};

TEST_P(BothBackings, ListFormAndRoundTrip) {
  auto v = E::create_vector(std::vector<double>{0.1, -2.5, 3.0});
  EXPECT_EQ(v->backing(), GetParam());
  auto list = v->tolist();
  ASSERT_EQ(list.size(), 3u);
  // Array32 stores 32-bit floats, so 0.1 reads back as the nearest float widened to double,
  // 0.10000000149011612; Plain64 keeps the exact double 0.1. -2.5 is exact in both.
  EXPECT_EQ(list[0], array() ? 0.10000000149011612 : 0.1);
  EXPECT_EQ(list[1], -2.5);
  // A vector written out with tolist and rebuilt equals the original.
  auto again = E::create_vector(list);
  EXPECT_EQ(again->tolist(), list);
}

// For size 3, valid indexes run from -3 to 2, with negatives counting from the end; 3 and -4 fall
// outside and raise an Index error.
TEST_P(BothBackings, IndexingFollowsPython) {
  auto v = E::create_vector(std::vector<double>{1, 2, 3});
  EXPECT_EQ(v->at_python(-1), 3.0);
  EXPECT_EQ(v->at_python(0), 1.0);
  EXPECT_EQ(kind_of([&] { v->at_python(3); }), vm::ErrorKind::Index);
  EXPECT_EQ(kind_of([&] { v->at_python(-4); }), vm::ErrorKind::Index);
}

// Zero-norm inputs (the empty vector, 768 zeros) give a norm of 0 and a cosine of 0 instead of
// dividing by zero. Opposite unit vectors give exactly -1 and orthogonal ones 0. The 3,4 norm is 5
// within a float tolerance.
TEST_P(BothBackings, NormsAndCosine) {
  auto empty = E::create_vector(std::vector<double>{});
  auto zeros = E::zeros_vector(768);
  auto x = E::create_vector(std::vector<double>{1, 0});
  auto neg = E::create_vector(std::vector<double>{-1, 0});
  auto y = E::create_vector(std::vector<double>{0, 1});
  EXPECT_EQ(E::vector_norm(*empty), 0.0);
  EXPECT_EQ(zeros->size(), 768u);
  EXPECT_EQ(E::vector_norm(*zeros), 0.0);
  EXPECT_EQ(E::cosine_similarity(*zeros, *zeros), 0.0);
  EXPECT_EQ(E::cosine_similarity(*x, *neg), -1.0);
  EXPECT_EQ(E::cosine_similarity(*x, *y), 0.0);
  auto three_four = E::create_vector(std::vector<double>{3, 4});
  EXPECT_NEAR(E::vector_norm(*three_four), 5.0, 1e-6);
  // Dividing by its own norm gives 0.6,0.8, whose self-cosine is 1 up to float32 rounding, hence
  // EXPECT_NEAR.
  auto unit = three_four->divide(E::vector_norm(*three_four));
  EXPECT_NEAR(E::cosine_similarity(*unit, *unit), 1.0, 1e-6);
  // A NaN norm is not zero: the result is NaN.
  auto nan = E::create_vector(std::vector<double>{std::numeric_limits<double>::quiet_NaN(), 1});
  EXPECT_TRUE(std::isnan(E::cosine_similarity(*nan, *x)));
}

// No documents gives an empty result. A zero query scores 0 against everything. Against q=(1,0),
// the zero document scores 0 and (0,2), being orthogonal, scores 0 as well.
TEST_P(BothBackings, BatchCosine) {
  auto q = E::create_vector(std::vector<double>{1, 0});
  auto z = E::zeros_vector(2);
  std::vector<E::VectorPtr> docs{E::create_vector(std::vector<double>{1, 0}), z,
                                 E::create_vector(std::vector<double>{0, 2})};
  EXPECT_TRUE(E::batch_cosine_similarity(*q, {}).empty());
  EXPECT_EQ(E::batch_cosine_similarity(*z, docs), (std::vector<double>{0.0, 0.0, 0.0}));
  EXPECT_EQ(E::batch_cosine_similarity(*q, docs), (std::vector<double>{1.0, 0.0, 0.0}));
}

// The array backing follows IEEE division, so 1/0 is +inf and -2/0 is -inf, and it rejects a
// negative size with a Value error. The plain backing raises ZeroDivision instead and treats size
// -2 as an empty vector.
TEST_P(BothBackings, DivisionAndZeroSizes) {
  auto v = E::create_vector(std::vector<double>{1, -2});
  if (array()) {
    auto d = v->divide(0.0)->tolist();
    EXPECT_TRUE(std::isinf(d[0]) && d[0] > 0);
    EXPECT_TRUE(std::isinf(d[1]) && d[1] < 0);
    EXPECT_EQ(kind_of([] { E::zeros_vector(-2); }), vm::ErrorKind::Value);
  } else {
    EXPECT_EQ(kind_of([&] { v->divide(0.0); }), vm::ErrorKind::ZeroDivision);
    EXPECT_EQ(E::zeros_vector(-2)->size(), 0u);
  }
  EXPECT_EQ(v->divide(2.0)->tolist(), (std::vector<double>{0.5, -1.0}));
}

// The array backing rejects mismatched lengths with a Value error in dot, cosine and stack_check,
// and an empty row list is also a Value error. With the plain backing only the first two positions
// count: dot is 1*1+0*0=1, both norms are 1, so the cosine is 1, and stack_check accepts the rows.
TEST_P(BothBackings, DifferentLengths) {
  auto a = E::create_vector(std::vector<double>{1, 0, 0});
  auto b = E::create_vector(std::vector<double>{1, 0});
  if (array()) {
    EXPECT_EQ(kind_of([&] { E::vector_dot(*a, *b); }), vm::ErrorKind::Value);
    EXPECT_EQ(kind_of([&] { E::cosine_similarity(*a, *b); }), vm::ErrorKind::Value);
    std::vector<E::VectorPtr> rows{a, b};
    EXPECT_EQ(kind_of([&] { E::stack_check(rows); }), vm::ErrorKind::Value);
    EXPECT_EQ(kind_of([] { E::stack_check({}); }), vm::ErrorKind::Value);
  } else {
    // List semantics: the common positions only.
    EXPECT_EQ(E::vector_dot(*a, *b), 1.0);
    EXPECT_EQ(E::cosine_similarity(*a, *b), 1.0);
    std::vector<E::VectorPtr> rows{a, b};
    E::stack_check(rows);
  }
}

// The name generator turns the enum values into readable suffixes for the test names.
INSTANTIATE_TEST_SUITE_P(Backings, BothBackings, ::testing::Values(E::Backing::Array32, E::Backing::Plain64),
                         [](const auto& info) { return info.param == E::Backing::Array32 ? "Array32" : "Plain64"; });

// Compensated summation keeps the 1.0 that a plain sum loses between 1e100 and -1e100, and it
// makes ten products of 0.1 sum to exactly 1.0. A dot with the empty vector is 0, since no
// positions are shared.
TEST(PlainVector, NeumaierSums) {
  E::PlainVector big({1e100, 1.0, -1e100});
  E::PlainVector ones({1, 1, 1});
  EXPECT_EQ(E::PlainVector::dot(big, ones), 1.0);
  E::PlainVector tenths(std::vector<double>(10, 0.1));
  E::PlainVector tens_ones(std::vector<double>(10, 1.0));
  EXPECT_EQ(E::PlainVector::dot(tenths, tens_ones), 1.0);  // a left-to-right sum gives 0.9999999999999999
  EXPECT_EQ(E::PlainVector::norm(E::PlainVector({3, 4})), 5.0);
  EXPECT_EQ(E::PlainVector::dot(E::PlainVector({}), E::PlainVector({1})), 0.0);
}

// The expected values are computed with float operands, so the result must match 32-bit division
// bit for bit, not double division of the widened values.
TEST(ArrayVector, Float32Arithmetic) {
  E::ArrayVector v({0.1f, 0.2f});
  // Division stays in 32-bit arithmetic.
  auto d = v.divide(3.0)->tolist();
  EXPECT_EQ(d[0], static_cast<double>(0.1f / 3.0f));
  EXPECT_EQ(d[1], static_cast<double>(0.2f / 3.0f));
}

// Rows keep their input order, so row(1) is the second vector given; stacking an empty list is a
// Value error.
TEST(Stack, RowsInOrder) {
  std::vector<E::VectorPtr> rows{E::create_vector(std::vector<double>{1, 2}),
                                 E::create_vector(std::vector<double>{3, 4})};
  auto b = E::stack_vectors(rows);
  EXPECT_EQ(b->rows(), 2u);
  EXPECT_EQ(b->cols(), 2u);
  EXPECT_EQ(b->row(1)->tolist(), (std::vector<double>{3, 4}));
  EXPECT_EQ(kind_of([] { E::stack_vectors({}); }), vm::ErrorKind::Value);
}

}  // namespace
