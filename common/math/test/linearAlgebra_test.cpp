/*
 * Compares the CBLAS wrappers with plain loops. The float product is checked against Naive for
 * both storage orders, with and without transposition, on repeatable inputs from Random; the
 * double overloads are checked against loops written in the test. A death test covers the length
 * assertions.
 */
#include "vorn/common/math/linearAlgebra.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace vorn_linearAlgebra_test {
namespace {

using vorn::common::math::cblas_AddVectors;
using vorn::common::math::cblas_MultiplyMatrixByVector;

namespace {

// y := alpha * op(A) * x + beta * y, written out. A is rows x cols as stored.
std::vector<float> Naive(bool transposed, float alpha, const std::vector<float>& A, std::size_t rows,
                         std::size_t cols, bool rowMajor, const std::vector<float>& x, float beta,
                         std::vector<float> y) {
  // Maps a stored row and column to an index. In a 3 x 4 matrix, element (1, 2) is at 1 * 4 + 2 =
  // 6 row-major and 2 * 3 + 1 = 7 column-major.
  auto at = [&](std::size_t r, std::size_t c) { return rowMajor ? A[r * cols + c] : A[c * rows + r]; };
  const std::size_t outN = transposed ? cols : rows;
  const std::size_t inN = transposed ? rows : cols;
  for (std::size_t i = 0; i < outN; ++i) {
    // Summing in double keeps the reference's rounding error well below that of the float product
    // under test.
    double sum = 0;
    // Transposition only swaps the indices; the stored matrix stays as it is.
    for (std::size_t j = 0; j < inN; ++j) sum += double(transposed ? at(j, i) : at(i, j)) * x[j];
    // The y[i] on the right is still the incoming value, which beta scales. The vector was passed
    // by value, so the caller's copy is untouched.
    y[i] = static_cast<float>(alpha * sum + beta * y[i]);
  }
  return y;
}

std::vector<float> Random(std::size_t n, unsigned seed) {
  // A fixed seed gives the same values on each run, and callers use different seeds to keep the
  // matrix and vectors unrelated.
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& e : v) e = dist(gen);
  return v;
}

}  // namespace

TEST(LinearAlgebra, MatrixVectorProductEqualsANaiveLoopInBothStorageOrders) {
  // 5352 x 2: the M4 command from a tip/tilt pair, and its transpose.
  struct Case { const char* name; bool transposed; CBLAS_ORDER order; std::size_t xN; std::size_t yN; };
  // No shape is square, so a swapped row count, column count or leading dimension cannot go
  // unnoticed as it could with equal sides.
  const Case cases[] = {
      {"row-major 5352x2", false, CblasRowMajor, 2, 5352},   {"col-major 5352x2", false, CblasColMajor, 2, 5352},
      {"row-major 5352x2 transposed", true, CblasRowMajor, 5352, 2},
      {"col-major 5352x2 transposed", true, CblasColMajor, 5352, 2},
      {"row-major 3x4", false, CblasRowMajor, 4, 3},         {"col-major 3x4", false, CblasColMajor, 4, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Shape as stored, before transposition: the transposed cases have xN = 5352 and yN = 2, which
    // again gives 5352 x 2.
    const std::size_t rows = c.transposed ? c.xN : c.yN;
    const std::size_t cols = c.transposed ? c.yN : c.xN;
    const auto A = Random(rows * cols, 1);
    const auto x = Random(c.xN, 2);
    const auto y0 = Random(c.yN, 3);
    // The product overwrites y, and beta = 2 makes the old content count, so y0 is kept for the
    // reference.
    auto y = y0;
    cblas_MultiplyMatrixByVector(c.transposed ? CblasTrans : CblasNoTrans, 0.5f, A, x, 2.0f, y, c.order);
    const auto want = Naive(c.transposed, 0.5f, A, rows, cols, c.order == CblasRowMajor, x, 2.0f, y0);
    ASSERT_EQ(y.size(), want.size());
    for (std::size_t i = 0; i < y.size(); ++i) ASSERT_NEAR(y[i], want[i], 1e-3f) << "element " << i;
  }
}

TEST(LinearAlgebra, AddVectorsIsSaxpy) {
  const auto x = Random(5352, 4);
  const auto y0 = Random(5352, 5);
  auto y = y0;
  cblas_AddVectors(-1.5f, x, y);
  for (std::size_t i = 0; i < y.size(); ++i) ASSERT_NEAR(y[i], y0[i] + -1.5f * x[i], 1e-6f) << i;
}

// The expected stop comes from assert, so this test needs a build without NDEBUG.
TEST(LinearAlgebraDeathTest, LengthMismatchStopsTheProcess) {
  // Ten elements cannot form the 3 x 3 = 9 matrix that x and y imply.
  std::vector<float> A(10), x(3), y(3);
  EXPECT_DEATH(cblas_MultiplyMatrixByVector(CblasNoTrans, 1.0f, A, x, 0.0f, y), "A.size\\(\\) == x.size\\(\\) \\* y.size\\(\\)");
  std::vector<float> shorter(2);
  EXPECT_DEATH(cblas_AddVectors(1.0f, x, shorter), "x.size\\(\\) == y.size\\(\\)");
}

TEST(LinearAlgebra, DoublePrecisionProductAndSumEqualNaiveLoops) {
  // 52 x 1214: modal coefficients from a slope vector, as the controller simulator forms them.
  const std::size_t rows = 52, cols = 1214;
  // y starts at 7 so that beta = 0 is seen to discard the old content.
  std::vector<double> A(rows * cols), x(cols), y(rows, 7.0);
  for (std::size_t i = 0; i < A.size(); ++i) A[i] = std::sin(0.001 * double(i));
  for (std::size_t j = 0; j < cols; ++j) x[j] = std::cos(0.01 * double(j));
  cblas_MultiplyMatrixByVector(CblasNoTrans, 1.0, A, x, 0.0, y);
  for (std::size_t r = 0; r < rows; ++r) {
    double want = 0;
    for (std::size_t c = 0; c < cols; ++c) want += A[r * cols + c] * x[c];
    ASSERT_NEAR(y[r], want, 1e-9) << "row " << r;
  }
  std::vector<double> z(x.size(), 1.0);
  cblas_AddVectors(-1.0, x, z);
  // Exact equality is possible because multiplying by -1 is exact, which leaves a single rounding
  // on both sides.
  for (std::size_t j = 0; j < z.size(); ++j) ASSERT_EQ(z[j], 1.0 - x[j]) << j;
}

}  // namespace
}  // namespace vorn_linearAlgebra_test
