// The FITS binary-table column of a C++ element type: the TFORM letter a table column is created
// with (`format`) and the cfitsio data type its values are written and read with (`datatype`).
//
//   unsigned 16-bit  "U"  TUSHORT  (stored as a signed 16-bit column with TZERO 32768)
//   unsigned 8-bit   "B"  TBYTE
//   double           "D"  TDOUBLE
//
// Compile-time constants only; no state.
#pragma once

#include <fitsio.h>

#include <cstdint>

namespace vorn::common {

template <class T>
struct CppToFits;

template <>
struct CppToFits<std::uint16_t> {
  static constexpr const char* format = "U";
  static constexpr int datatype = TUSHORT;
};

template <>
struct CppToFits<std::uint8_t> {
  static constexpr const char* format = "B";
  static constexpr int datatype = TBYTE;
};

template <>
struct CppToFits<double> {
  static constexpr const char* format = "D";
  static constexpr int datatype = TDOUBLE;
};

}  // namespace vorn::common
