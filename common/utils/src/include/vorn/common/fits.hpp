// Thin access layer to FITS files through cfitsio's C interface: owning handles, whole images and
// slices of 3-D images read with strict checks of pixel type, dimensions and buffer size, header
// keys, binary-table columns, and whole images written.
//
// Handles: FitsFile opens read-only, FitsFileWrite read-write (creating the file, and its parent
// directories, when needed). Releasing a handle writes the checksum keywords of the current HDU
// (writable files only) and closes the file.
//
// Types: BITPIX codes and data type codes are cfitsio's (SHORT_IMG, LONG_IMG, FLOAT_IMG,
// DOUBLE_IMG; TUSHORT, TUINT, TLONG, TFLOAT, TDOUBLE). The typed helpers pick them from the element
// type: unsigned short TUSHORT, unsigned int TUINT, long TLONG, float TFLOAT, double TDOUBLE.
// Dimensions are in FITS axis order, NAXIS1 (the fastest-varying axis) first.
//
// Errors: every failure is an exception (std::runtime_error, std::invalid_argument, or
// std::out_of_range for a slice beyond the cube); a cfitsio failure carries cfitsio's status text,
// ", " and every message left on cfitsio's error stack. Only the narrowing ReadImgPriv<To, From>
// returns false instead, appending ", " and the text to the caller's error text. Checks run before
// any data is read; a failed check leaves the caller's buffer unchanged.
//
// Not a regular file: a name that stands for a FIFO, a directory, a device or a socket (a symbolic
// link counts as what it names) is refused before anything opens it, by FitsFile ("Fits: Could not
// open <path>, details: a FIFO (named pipe), where a regular file was expected") and by
// FitsFileWrite with or without overwrite ("Fits: Could not open/create <path>, details: ..."; it
// is not replaced): opening a FIFO would wait for a writer for good.
//
// Damaged or hostile files: before cfitsio parses a file its headers are walked, and a header that
// declares more than 3 axes (the most the system reads) refuses the open ("Fits: Could not open
// <path>, details: HDU <k> declares <n> axes, more than the 3 this system reads"). The image and
// table parameters are checked before anything is sized from them: an axis product that leaves 64
// bits, and, in a file opened read-only, more image or table data than the file holds, are refused
// with "Fits: Error getting img params: <file> declares ..." or "Fits: Error getting table params:
// <file> declares ...". Closing a read-only handle reads nothing.
//
// Threads: a handle is used by one thread at a time. The layer keeps no state of its own but what
// makes cfitsio safe to use from several threads: cfitsio is set up once before the first open (it
// would set itself up unguarded), and, since it dates the checksum keywords through the process's
// one gmtime buffer, checksums are written one at a time (other threads writing files may wait for
// one file's checksum). Files are read while units are built and written by one frame-dump thread
// each; nothing here is meant for a per-frame path.
#pragma once

#include <fitsio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vorn::common {

class Fits {
 public:
  struct HandleType {
    fitsfile* file = nullptr;      // null until opened
    std::int32_t hdu_type = -1;    // cfitsio HDU type of the current HDU (0 image, 1 ASCII, 2 binary table); -1 unknown
    bool read_only = true;         // true for FitsFile, false for FitsFileWrite
    std::string extension_name;    // extension named when opening; empty for none
  };
  using Handle = std::unique_ptr<HandleType, void (*)(HandleType*)>;
  using Dimensions = std::vector<std::size_t>;

  struct ColumnInfo {
    std::string name;
    int number = 0;  // 1-based column number
    int type = 0;    // cfitsio type code of the column
    friend bool operator==(const ColumnInfo&, const ColumnInfo&) = default;
  };
  // {{number of columns kept, number of rows}, the kept columns in column-number order}.
  using TableParams = std::pair<std::vector<std::size_t>, std::vector<ColumnInfo>>;

  // Columns beyond this many are ignored by WriteTable.
  static constexpr std::size_t kMaxTableColumns = 64;

  // Opens path read-only, at the HDU named by extension when one is given (cfitsio's extended file
  // name "path[extension]"). Fails with "Fits: Could not open <path>, details: ...".
  static Handle FitsFile(const std::string& path, const std::optional<std::string>& extension = std::nullopt);

  // Opens path read-write. Without overwrite an existing file is kept (and, when an extension is
  // given, the handle moves to that binary table if it exists); with overwrite, or when the file
  // cannot be opened, it is created anew (replacing an existing one) with a null primary array.
  // Fails with "Fits: Could not open/create <path>, details: ...".
  static Handle FitsFileWrite(const std::string& path, bool overwrite,
                              const std::optional<std::string>& extension = std::nullopt);

  // {dimensions, BITPIX} of the current image HDU.
  static std::pair<Dimensions, int> ReadImgParams(const Handle& handle);

  // Reads header key into value as the given data type.
  static void ReadImgHeaderPriv(const Handle& handle, void* value, int datatype, const std::string& key);

  // Reads the whole image into buffer (at least product-of-dimensions elements of datatype) after
  // checking, in this order, BITPIX, the buffer size, and the expected dimensions when given.
  static void ReadImgPriv(const Handle& handle, void* buffer, std::size_t elements, int bitpix, int datatype,
                          const std::optional<Dimensions>& dims = std::nullopt);

  // Reads plane slice (0-based) of a 3-D image into buffer (at least NAXIS1 x NAXIS2 elements).
  static void ReadImgSlicePriv(const Handle& handle, void* buffer, std::size_t elements, int bitpix, int datatype,
                               std::size_t slice);

  // Reads an image of element type From and converts it to To. On failure appends ", <text>" to
  // errors and returns false.
  template <class To, class From>
  static bool ReadImgPriv(std::string& errors, const Handle& handle, std::size_t elements, To* buffer,
                          const std::optional<Dimensions>& dims = std::nullopt);

  // Reads the image as T, or, when that fails, as Alt converted to T. When both fail raises
  // std::runtime_error whose text lists both failures, each after ", ".
  template <class T, class Alt>
  static std::vector<T> ReadImg(const Handle& handle, const std::optional<Dimensions>& dims = std::nullopt);

  // Writes elements values as the primary image with the given BITPIX and dimensions.
  static void WriteImgPriv(const Handle& handle, const void* data, std::size_t elements, int bitpix, int datatype,
                           const Dimensions& dims);

  // Creates an empty binary table named after the handle's extension, one column per
  // (name, TFORM) pair, at most kMaxTableColumns.
  static void WriteTable(const Handle& handle, const std::vector<std::pair<std::string, std::string>>& columns);

  // Writes elements values into a column (by 1-based number, or the first column of that name)
  // from first_row (1-based) on.
  static void WriteColumnPriv(const Handle& handle, const void* data, std::size_t elements, int datatype, int column,
                              int first_row);
  static void WriteColumnPriv(const Handle& handle, const void* data, std::size_t elements, int datatype,
                              const std::string& column, int first_row);

  // The table's columns (all of them, or those whose name equals name exactly) and row count.
  static TableParams ReadTableParams(const Handle& handle, const std::optional<std::string>& name = std::nullopt);

  // Fills buffer from the first column of that name; refuses a column with undefined entries.
  static void ReadColumnPriv(const Handle& handle, void* buffer, std::size_t elements, int datatype,
                             const std::string& column);

  // The whole column as a vector of T.
  template <class T>
  static std::vector<T> ReadColumnOrThrow(const Handle& handle, const std::string& column);

  // Image type and data type of an element type.
  template <class T>
  struct Types;

 private:
  static void Release(HandleType* handle) noexcept;
  static Handle NewHandle(bool read_only, const std::optional<std::string>& extension);
  static std::size_t Product(const Dimensions& dims) noexcept;
  // The product, or nothing when it leaves 64 bits.
  static std::optional<std::size_t> CheckedProduct(const Dimensions& dims) noexcept;
  static std::string BufferTooSmall(std::size_t expected, std::size_t actual);
};

template <>
struct Fits::Types<unsigned short> {
  static constexpr int kImage = SHORT_IMG;
  static constexpr int kData = TUSHORT;
};
template <>
struct Fits::Types<unsigned int> {
  static constexpr int kImage = LONG_IMG;
  static constexpr int kData = TUINT;
};
template <>
struct Fits::Types<long> {
  static constexpr int kImage = LONG_IMG;
  static constexpr int kData = TLONG;
};
template <>
struct Fits::Types<float> {
  static constexpr int kImage = FLOAT_IMG;
  static constexpr int kData = TFLOAT;
};
template <>
struct Fits::Types<double> {
  static constexpr int kImage = DOUBLE_IMG;
  static constexpr int kData = TDOUBLE;
};

template <class To, class From>
bool Fits::ReadImgPriv(std::string& errors, const Handle& handle, std::size_t elements, To* buffer,
                       const std::optional<Dimensions>& dims) {
  try {
    const std::size_t n = Product(ReadImgParams(handle).first);
    std::vector<From> temporary(n);
    ReadImgPriv(handle, temporary.data(), temporary.size(), Types<From>::kImage, Types<From>::kData, dims);
    if (elements < n) throw std::invalid_argument(BufferTooSmall(n, elements));
    for (std::size_t i = 0; i < n; ++i) buffer[i] = static_cast<To>(temporary[i]);
    return true;
  } catch (const std::exception& e) {
    errors += ", ";
    errors += e.what();
    return false;
  }
}

template <class T, class Alt>
std::vector<T> Fits::ReadImg(const Handle& handle, const std::optional<Dimensions>& dims) {
  const std::size_t n = Product(ReadImgParams(handle).first);
  std::vector<T> result(n);
  std::string errors;
  try {
    ReadImgPriv(handle, result.data(), result.size(), Types<T>::kImage, Types<T>::kData, dims);
    return result;
  } catch (const std::exception& e) {
    errors += ", ";
    errors += e.what();
  }
  try {
    const std::size_t alt_n = Product(ReadImgParams(handle).first);
    std::vector<Alt> temporary(alt_n);
    ReadImgPriv(handle, temporary.data(), temporary.size(), Types<Alt>::kImage, Types<Alt>::kData, dims);
    if (result.size() < alt_n) throw std::invalid_argument(BufferTooSmall(alt_n, result.size()));
    for (std::size_t i = 0; i < alt_n; ++i) result[i] = static_cast<T>(temporary[i]);
    return result;
  } catch (const std::exception& e) {
    errors += ", ";
    errors += e.what();
  }
  throw std::runtime_error(errors);
}

template <class T>
std::vector<T> Fits::ReadColumnOrThrow(const Handle& handle, const std::string& column) {
  const auto params = ReadTableParams(handle, column);
  if (params.second.empty()) throw std::runtime_error("ReadColumnOrThrow: misconfigured column: " + column);
  std::vector<T> result(params.first[0] * params.first[1]);
  ReadColumnPriv(handle, result.data(), result.size(), Types<T>::kData, column);
  return result;
}

}  // namespace vorn::common
