// Matrix-vector products and vector sums over CBLAS, on spans of floats with unit strides.
//
// cblas_MultiplyMatrixByVector: y := alpha * op(A) * x + beta * y. Without transposition A has
// y.size() rows and x.size() columns; transposed, it has x.size() rows and y.size() columns. A is
// stored in the given order; its leading dimension follows from that order (the column count for
// row-major, the row count for column-major).
// cblas_AddVectors: y := alpha * x + y.
// Length mismatches are programming errors and stop the process through an assertion.
// Hot path: no allocation, no locking; OpenBLAS runs single-threaded in this system.
#pragma once

#include <cblas.h>

#include <cassert>
#include <span>

namespace vorn::common::math {

inline void cblas_MultiplyMatrixByVector(CBLAS_TRANSPOSE transpose, float alpha, std::span<const float> A,
                                         std::span<const float> x, float beta, std::span<float> y,
                                         CBLAS_ORDER order = CblasRowMajor) noexcept {
  assert(A.size() == x.size() * y.size());
  const bool transposed = transpose != CblasNoTrans;
  // Rows and columns of A as stored.
  const int rows = static_cast<int>(transposed ? x.size() : y.size());
  const int cols = static_cast<int>(transposed ? y.size() : x.size());
  const int lda = order == CblasRowMajor ? cols : rows;
  cblas_sgemv(order, transpose, rows, cols, alpha, A.data(), lda > 0 ? lda : 1, x.data(), 1, beta, y.data(), 1);
}

inline void cblas_AddVectors(float alpha, std::span<const float> x, std::span<float> y) noexcept {
  assert(x.size() == y.size());
  cblas_saxpy(static_cast<int>(x.size()), alpha, x.data(), 1, y.data(), 1);
}

}  // namespace vorn::common::math
