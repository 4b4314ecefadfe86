// A dense matrix read from configuration: a sequence of rows, each a sequence of numbers.
// Storage is row-major; element (r, c) is Data()[r * Cols() + c].
#pragma once

#include <cassert>
#include <cstddef>
#include <vector>

namespace juv::experimental::datatypes {

template <class T>
class PykMatrix2D {
 public:
  PykMatrix2D() = default;
  PykMatrix2D(std::size_t rows, std::size_t cols) : m_rows(rows), m_cols(cols), m_data(rows * cols) {}
  PykMatrix2D(std::size_t rows, std::size_t cols, std::vector<T> data)
      : m_rows(rows), m_cols(cols), m_data(std::move(data)) {
    assert(m_data.size() == rows * cols);
  }

  std::size_t Rows() const noexcept { return m_rows; }
  std::size_t Cols() const noexcept { return m_cols; }
  const T& operator()(std::size_t r, std::size_t c) const { return m_data[r * m_cols + c]; }
  T& operator()(std::size_t r, std::size_t c) { return m_data[r * m_cols + c]; }
  const std::vector<T>& Data() const noexcept { return m_data; }

  friend bool operator==(const PykMatrix2D&, const PykMatrix2D&) = default;

 private:
  std::size_t m_rows = 0;
  std::size_t m_cols = 0;
  std::vector<T> m_data;
};

}  // namespace juv::experimental::datatypes
