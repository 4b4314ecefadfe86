// Matrix-vector products and vector sums over CBLAS, on spans of floats (the real-time chain) or
// doubles (the simulators) with unit strides.
//
// cblas_MultiplyMatrixByVector: y := alpha * op(A) * x + beta * y. Without transposition A has
// y.size() rows and x.size() columns; transposed, it has x.size() rows and y.size() columns. A is
// stored in the given order; its leading dimension follows from that order (the column count for
// row-major, the row count for column-major).
// cblas_AddVectors: y := alpha * x + y.
// Length mismatches are programming errors and stop the process through an assertion.
// Hot path: no allocation, no locking; OpenBLAS runs single-threaded in this system.
//
// PrepareBlasWorkBuffer: OpenBLAS takes the work buffer of a matrix-vector product of more than a
// few hundred rows and columns from a pool that it fills on first use, one mapping of its build's
// buffer size (128 MiB on the development host). With the process's memory locked (mlockall with
// MCL_FUTURE) that mapping is faulted in and locked on the spot: tens of milliseconds in whichever
// thread makes the first such product. Called once at set-up, after memory is locked and before
// the real-time threads start, it makes that mapping there. A thread whose product overlaps
// another's still takes a second buffer on its first overlap.
#pragma once

#include <cblas.h>

#include <cassert>
#include <cstddef>
#include <span>
#include <vector>

namespace vorn::common::math {

namespace detail {

// Rows and columns of A as stored, and its leading dimension.
struct GemvShape {
  int rows;
  int cols;
  int lda;
};

inline GemvShape Shape(CBLAS_TRANSPOSE transpose, CBLAS_ORDER order, std::size_t x_size, std::size_t y_size) noexcept {
  const bool transposed = transpose != CblasNoTrans;
  const int rows = static_cast<int>(transposed ? x_size : y_size);
  const int cols = static_cast<int>(transposed ? y_size : x_size);
  const int lda = order == CblasRowMajor ? cols : rows;
  return {rows, cols, lda > 0 ? lda : 1};
}

}  // namespace detail

inline void cblas_MultiplyMatrixByVector(CBLAS_TRANSPOSE transpose, float alpha, std::span<const float> A,
                                         std::span<const float> x, float beta, std::span<float> y,
                                         CBLAS_ORDER order = CblasRowMajor) noexcept {
  assert(A.size() == x.size() * y.size());
  const auto s = detail::Shape(transpose, order, x.size(), y.size());
  cblas_sgemv(order, transpose, s.rows, s.cols, alpha, A.data(), s.lda, x.data(), 1, beta, y.data(), 1);
}

inline void cblas_AddVectors(float alpha, std::span<const float> x, std::span<float> y) noexcept {
  assert(x.size() == y.size());
  cblas_saxpy(static_cast<int>(x.size()), alpha, x.data(), 1, y.data(), 1);
}

inline void cblas_MultiplyMatrixByVector(CBLAS_TRANSPOSE transpose, double alpha, std::span<const double> A,
                                         std::span<const double> x, double beta, std::span<double> y,
                                         CBLAS_ORDER order = CblasRowMajor) noexcept {
  assert(A.size() == x.size() * y.size());
  const auto s = detail::Shape(transpose, order, x.size(), y.size());
  cblas_dgemv(order, transpose, s.rows, s.cols, alpha, A.data(), s.lda, x.data(), 1, beta, y.data(), 1);
}

inline void cblas_AddVectors(double alpha, std::span<const double> x, std::span<double> y) noexcept {
  assert(x.size() == y.size());
  cblas_daxpy(static_cast<int>(x.size()), alpha, x.data(), 1, y.data(), 1);
}

inline void PrepareBlasWorkBuffer() {
  // One row of 1024 columns: beyond what OpenBLAS keeps on the stack (rows + columns above 512 floats).
  constexpr int kColumns = 1024;
  const std::vector<float> a(kColumns, 0.0f);
  float y = 0.0f;
  cblas_sgemv(CblasRowMajor, CblasNoTrans, 1, kColumns, 1.0f, a.data(), kColumns, a.data(), 1, 0.0f, &y, 1);
}

}  // namespace vorn::common::math
