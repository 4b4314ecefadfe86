#include "vorn/common/fits.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string_view>
#include <system_error>

namespace vorn::common {

namespace {

// cfitsio's status text for status, ", ", then every message left on its error stack (which this
// drains). Empty for status 0.
std::string ErrorDetails(int status) {
  if (status == 0) return {};
  char text[FLEN_STATUS] = {};
  ffgerr(status, text);
  std::string details = text;
  details += ", ";
  char message[FLEN_ERRMSG] = {};
  while (ffgmsg(message) != 0) details += message;
  return details;
}

// Drops messages that a failure left on cfitsio's error stack when its text does not use them, so
// that they do not show up in the details of a later failure.
void DiscardMessages() { ffcmsg(); }

// A null value of 0 for every data type (cfitsio reads it as the requested type).
struct ZeroNull {
  alignas(16) unsigned char bytes[16] = {};
  void* get() { return bytes; }
};

void RequireImageHdu(const Fits::HandleType& h) {
  if (h.hdu_type != IMAGE_HDU) throw std::runtime_error("Fits: Handle opened for an exttension HDU");
}

void RequireWritable(const Fits::HandleType& h) {
  if (h.read_only) throw std::runtime_error("Fits: Handle opened for reading only");
}

// The most axes an image may have: the system reads planes and 3-D cubes, nothing higher.
constexpr long long kMaxAxes = 3;
constexpr std::size_t kBlock = 2880;  // FITS block: headers and data are padded to whole blocks
constexpr std::size_t kCard = 80;

// a * b, or nothing when the product leaves 64 bits.
std::optional<std::uint64_t> CheckedMul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// The value of a header card "KEYWORD = value / comment" as an integer, when it is one.
std::optional<long long> CardInteger(std::string_view card) {
  if (card.size() < 10 || card.substr(8, 2) != "= ") return std::nullopt;
  std::string_view value = card.substr(10);
  value = value.substr(0, value.find('/'));
  const auto first = value.find_first_not_of(' ');
  if (first == std::string_view::npos) return std::nullopt;
  value = value.substr(first, value.find_last_not_of(' ') - first + 1);
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  long long n = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return n;
}

// cfitsio trusts NAXIS while it parses a header and crashes on some high counts. Before cfitsio
// sees a file, its headers are walked here as they lie on disk: the first one that declares more
// than kMaxAxes axes is described in the returned text. The walk stops quietly wherever it cannot
// follow the file (not a plain FITS file, e.g. a compressed one or an extended file name; an
// unreadable or damaged header; the end of the file): cfitsio judges such files itself.
std::optional<std::string> TooManyAxes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::error_code ec;
  const auto file_size = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  std::array<char, kBlock> block{};
  std::uint64_t offset = 0;
  for (std::size_t hdu = 1; offset < file_size; ++hdu) {
    long long bitpix = 0;
    long long naxis = -1;
    long long pcount = 0;
    long long gcount = 1;
    std::uint64_t elements = 1;
    bool ended = false;
    bool overflow = false;
    in.seekg(static_cast<std::streamoff>(offset));
    for (std::uint64_t header_blocks = 1; !ended; ++header_blocks) {
      if (!in.read(block.data(), block.size())) return std::nullopt;
      for (std::size_t c = 0; c < kBlock && !ended; c += kCard) {
        const std::string_view card(block.data() + c, kCard);
        const std::string_view key = card.substr(0, card.substr(0, 8).find_last_not_of(' ') + 1);
        if (c == 0 && header_blocks == 1 && key != (hdu == 1 ? "SIMPLE" : "XTENSION")) return std::nullopt;
        if (key == "END") {
          ended = true;
          offset += header_blocks * kBlock;
        } else if (key == "BITPIX") {
          bitpix = CardInteger(card).value_or(0);
        } else if (key == "NAXIS") {
          const auto n = CardInteger(card);
          if (!n || *n < 0) return std::nullopt;
          naxis = *n;
          if (naxis > kMaxAxes) {
            return fmt::format("HDU {} declares {} axes, more than the {} this system reads", hdu, naxis, kMaxAxes);
          }
        } else if (key.size() > 5 && key.substr(0, 5) == "NAXIS") {
          const auto n = CardInteger(card);
          if (!n || *n < 0) return std::nullopt;
          const auto product = CheckedMul(elements, static_cast<std::uint64_t>(*n));
          overflow = overflow || !product;
          elements = product.value_or(0);
        } else if (key == "PCOUNT") {
          pcount = CardInteger(card).value_or(-1);
        } else if (key == "GCOUNT") {
          gcount = CardInteger(card).value_or(-1);
        }
      }
    }
    // Step over the data to the next header.
    if (naxis < 0 || overflow || bitpix == 0 || pcount < 0 || gcount < 0) return std::nullopt;
    if (naxis == 0) elements = 0;
    const auto bytes_per_value = static_cast<std::uint64_t>(bitpix < 0 ? -bitpix : bitpix) / 8;
    std::optional<std::uint64_t> data;
    if (elements + static_cast<std::uint64_t>(pcount) >= elements) {
      data = CheckedMul(elements + static_cast<std::uint64_t>(pcount), static_cast<std::uint64_t>(gcount));
    }
    if (data) data = CheckedMul(*data, bytes_per_value);
    if (!data || *data > file_size) return std::nullopt;
    offset += (*data + kBlock - 1) / kBlock * kBlock;
  }
  return std::nullopt;
}

// What lies at path when it is there but is not a regular file ("a FIFO (named pipe)", "a
// directory", ...), or nothing. Opening a FIFO for reading waits for a writer, for good when none
// comes; a device may wait or never end; a directory reads as nothing (and "replacing" one or a
// device removes it). stat waits on none of them and follows a symbolic link to what it names. A
// name that is not there is left to cfitsio, which says so (or creates the file).
std::optional<std::string> NotARegularFile(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  switch (status.st_mode & S_IFMT) {
    case S_IFREG:
      return std::nullopt;
    case S_IFDIR:
      return "a directory";
    case S_IFIFO:
      return "a FIFO (named pipe)";
    case S_IFCHR:
      return "a character device";
    case S_IFBLK:
      return "a block device";
    case S_IFSOCK:
      return "a socket";
    default:
      return "not a regular file";
  }
}

// The details of the refusal of what NotARegularFile found.
std::string RegularFileExpected(const std::string& found) { return found + ", where a regular file was expected"; }

// The file's name, without the extension it was opened at, for error texts.
std::string FileName(const Fits::HandleType& h) {
  char name[FLEN_FILENAME] = {};
  int status = 0;
  ffflnm(h.file, name, &status);
  if (status != 0) return "the file";
  std::string text = name;
  const std::string suffix = "[" + h.extension_name + "]";
  if (!h.extension_name.empty() && text.size() > suffix.size() &&
      text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0) {
    text.resize(text.size() - suffix.size());
  }
  return text;
}

// The bytes of the file that follow the current HDU's header. Only meaningful for files opened
// read-only: a file being written grows through cfitsio's buffers.
std::uint64_t BytesAfterHeader(fitsfile* file) {
  LONGLONG header_start = 0;
  LONGLONG data_start = 0;
  LONGLONG data_end = 0;
  int status = 0;
  ffghadll(file, &header_start, &data_start, &data_end, &status);
  const LONGLONG size = file->Fptr->logfilesize;
  if (status != 0) {
    DiscardMessages();
    return 0;
  }
  return size > data_start ? static_cast<std::uint64_t>(size - data_start) : 0;
}

// cfitsio dates the checksum keywords with gmtime, whose one buffer is the whole process's: the
// checksums of two files written at once (two cameras' frame dumps) are written one at a time.
void WriteChecksum(fitsfile* file, int* status) {
  static std::mutex dating;
  std::lock_guard lock(dating);
  ffpcks(file, status);
}

}  // namespace

void Fits::Release(HandleType* handle) noexcept {
  if (handle == nullptr) return;
  if (handle->file != nullptr) {
    // Checksums are written for files opened for writing only: on a read-only file cfitsio would
    // still read the whole HDU to compute them (and trust a damaged header while doing so), only to
    // fail the update. Statuses are ignored; the messages are cleared so that they do not end up in
    // an unrelated error text.
    ffpmrk();
    int status = 0;
    if (!handle->read_only) WriteChecksum(handle->file, &status);
    status = 0;
    ffclos(handle->file, &status);
    ffcmrk();
  }
  delete handle;
}

Fits::Handle Fits::NewHandle(bool read_only, const std::optional<std::string>& extension) {
  // cfitsio sets itself up (its drivers, its lock) at the first open, unguarded: two threads' first
  // opens would set it up at once.
  static std::once_flag setUp;
  std::call_once(setUp, [] { fits_init_cfitsio(); });
  return Handle(new HandleType{nullptr, -1, read_only, extension.value_or(std::string())}, &Fits::Release);
}

std::size_t Fits::Product(const Dimensions& dims) noexcept {
  std::size_t n = 1;
  for (const auto d : dims) n *= d;
  return n;
}

std::optional<std::size_t> Fits::CheckedProduct(const Dimensions& dims) noexcept {
  std::uint64_t n = 1;
  for (const auto d : dims) {
    const auto next = CheckedMul(n, d);
    if (!next) return std::nullopt;
    n = *next;
  }
  return n;
}

std::string Fits::BufferTooSmall(std::size_t expected, std::size_t actual) {
  return fmt::format("Fits: Provided buffer is too small, expected at least: {} , acctual: {}", expected, actual);
}

Fits::Handle Fits::FitsFile(const std::string& path, const std::optional<std::string>& extension) {
  const bool has_extension = extension && !extension->empty();
  Handle handle = NewHandle(true, has_extension ? extension : std::nullopt);
  const std::string name = has_extension ? path + "[" + *extension + "]" : path;
  if (const auto found = NotARegularFile(path)) {
    throw std::runtime_error("Fits: Could not open " + path + ", details: " + RegularFileExpected(*found));
  }
  if (const auto refusal = TooManyAxes(path)) {
    throw std::runtime_error("Fits: Could not open " + path + ", details: " + *refusal);
  }
  int status = 0;
  ffopen(&handle->file, name.c_str(), READONLY, &status);
  int hdu_type = -1;
  if (status == 0 && handle->file != nullptr) ffghdt(handle->file, &hdu_type, &status);
  if (status != 0 || handle->file == nullptr) {
    const std::string details = ErrorDetails(status);
    handle.reset();
    throw std::runtime_error("Fits: Could not open " + path + ", details: " + details);
  }
  handle->hdu_type = hdu_type;
  return handle;
}

Fits::Handle Fits::FitsFileWrite(const std::string& path, bool overwrite, const std::optional<std::string>& extension) {
  const bool has_extension = extension && !extension->empty();
  const auto ext = has_extension ? extension : std::nullopt;
  // Neither opened nor replaced: a FIFO would hold the open up, and cfitsio replaces a file by
  // removing what has its name (an empty directory, a device node) first.
  if (const auto found = NotARegularFile(path)) {
    throw std::runtime_error("Fits: Could not open/create " + path + ", details: " + RegularFileExpected(*found));
  }
  Handle handle = NewHandle(false, ext);
  int status = 0;
  if (!overwrite) {
    // A file whose headers cfitsio must not parse is neither opened nor replaced.
    if (const auto refusal = TooManyAxes(path)) {
      throw std::runtime_error("Fits: Could not open/create " + path + ", details: " + *refusal);
    }
    ffopen(&handle->file, path.c_str(), READWRITE, &status);
    if (status == 0 && handle->file != nullptr) {
      if (has_extension) {
        // A table of that name may not exist yet; the handle then stays where cfitsio left it and
        // WriteTable creates the table.
        int move_status = 0;
        int hdu_type = -1;
        ffmnhd(handle->file, BINARY_TBL, const_cast<char*>(extension->c_str()), 1, &move_status);
        if (move_status == 0) ffghdt(handle->file, &hdu_type, &move_status);
        if (move_status == 0) {
          handle->hdu_type = hdu_type;
        } else {
          DiscardMessages();
        }
      }
      return handle;
    }
    // Not there or not readable as FITS: create it below.
    handle = NewHandle(false, ext);
    status = 0;
    DiscardMessages();
  }
  const std::filesystem::path fs_path(path);
  if (fs_path.has_parent_path()) {
    std::error_code ec;  // a failure shows up as cfitsio's failure to create the file
    std::filesystem::create_directories(fs_path.parent_path(), ec);
  }
  const std::string name = overwrite ? "!" + path : path;
  ffinit(&handle->file, name.c_str(), &status);
  if (status == 0 && handle->file != nullptr) {
    ffdhdu(handle->file, nullptr, &status);  // leaves a null primary array
    WriteChecksum(handle->file, &status);
  }
  if (status != 0 || handle->file == nullptr) {
    const std::string details = ErrorDetails(status);
    handle.reset();
    throw std::runtime_error("Fits: Could not open/create " + path + ", details: " + details);
  }
  return handle;
}

std::pair<Fits::Dimensions, int> Fits::ReadImgParams(const Handle& handle) {
  RequireImageHdu(*handle);
  int status = 0;
  int naxis = 0;
  ffgidm(handle->file, &naxis, &status);
  if (status != 0) throw std::runtime_error("Fits: Error getting the number of axes: " + ErrorDetails(status));
  std::vector<long> axes(static_cast<std::size_t>(std::max(naxis, 1)), 0);
  int bitpix = 0;
  int naxis_read = 0;
  if (naxis > kMaxAxes) {
    throw std::runtime_error(fmt::format("Fits: Error getting img params: {} declares {} axes, more than the {} this "
                                         "system reads",
                                         FileName(*handle), naxis, kMaxAxes));
  }
  ffgipr(handle->file, naxis, &bitpix, &naxis_read, axes.data(), &status);
  if (status != 0) throw std::runtime_error("Fits: Error getting img params: " + ErrorDetails(status));
  Dimensions dims(static_cast<std::size_t>(naxis));
  for (std::size_t i = 0; i < dims.size(); ++i) dims[i] = static_cast<std::size_t>(axes[i]);
  // Every reader sizes its buffers from these dimensions: they must be countable and, in a file
  // that is read, held by the file.
  const auto bytes_per_pixel = static_cast<std::uint64_t>(std::abs(bitpix) / 8);
  const auto pixels = CheckedProduct(dims);
  const auto bytes = pixels ? CheckedMul(*pixels, bytes_per_pixel) : std::nullopt;
  const bool negative = std::any_of(axes.begin(), axes.begin() + naxis, [](long a) { return a < 0; });
  if (negative || !bytes) {
    throw std::runtime_error(fmt::format("Fits: Error getting img params: {} declares {} pixels of {} bytes, more "
                                         "than 64 bits can count",
                                         FileName(*handle), fmt::join(axes.begin(), axes.begin() + naxis, " x "),
                                         bytes_per_pixel));
  }
  if (handle->read_only && naxis > 0) {
    const std::uint64_t declared = *bytes;
    int compressed_status = 0;
    const bool compressed = fits_is_compressed_image(handle->file, &compressed_status) != 0;
    const std::uint64_t held = BytesAfterHeader(handle->file);
    if (!compressed && declared > held) {
      throw std::runtime_error(fmt::format("Fits: Error getting img params: {} declares {} pixels of {} bytes ({} "
                                           "bytes) but holds {} bytes of data",
                                           FileName(*handle), fmt::join(dims, " x "), bytes_per_pixel, declared,
                                           held));
    }
  }
  return {dims, bitpix};
}

void Fits::ReadImgHeaderPriv(const Handle& handle, void* value, int datatype, const std::string& key) {
  RequireImageHdu(*handle);
  int status = 0;
  ffgky(handle->file, datatype, key.c_str(), value, nullptr, &status);
  if (status != 0) {
    DiscardMessages();
    throw std::runtime_error("Fits: Error getting the header key: " + key);
  }
}

void Fits::ReadImgPriv(const Handle& handle, void* buffer, std::size_t elements, int bitpix, int datatype,
                       const std::optional<Dimensions>& dims) {
  const auto [actual_dims, actual_bitpix] = ReadImgParams(handle);
  if (actual_bitpix != bitpix) {
    throw std::invalid_argument(
        fmt::format("Fits: File has wrong image type, expected: {} , acctual: {}", bitpix, actual_bitpix));
  }
  const std::size_t n = Product(actual_dims);
  if (elements < n) throw std::invalid_argument(BufferTooSmall(n, elements));
  if (dims) {
    if (dims->size() != actual_dims.size()) {
      throw std::runtime_error(
          fmt::format("Fits: Image dimansions do not match, expected: {} dimensions, actual: {} dimensions",
                      dims->size(), actual_dims.size()));
    }
    for (std::size_t i = 0; i < dims->size(); ++i) {
      if ((*dims)[i] != actual_dims[i]) {
        throw std::runtime_error(
            fmt::format("Fits: Image size does not match for the {}th dimension, expected: {}, acctual: {}", i,
                        (*dims)[i], actual_dims[i]));
      }
    }
  }
  int status = 0;
  int any_null = 0;
  ZeroNull null;
  ffgpv(handle->file, datatype, 1, static_cast<LONGLONG>(n), null.get(), buffer, &any_null, &status);
  if (status != 0) throw std::runtime_error("Fits: Error reading image: " + ErrorDetails(status));
}

void Fits::ReadImgSlicePriv(const Handle& handle, void* buffer, std::size_t elements, int bitpix, int datatype,
                            std::size_t slice) {
  const auto [dims, actual_bitpix] = ReadImgParams(handle);
  if (dims.size() != 3) throw std::invalid_argument("Fits: Expected a 3D image");
  if (actual_bitpix != bitpix) {
    throw std::invalid_argument(
        fmt::format("Fits: File has wrong image type, expected: {} , acctual: {}", bitpix, actual_bitpix));
  }
  if (slice >= dims[2]) throw std::out_of_range("Fits: Slice index is outside the third dimension");
  const std::size_t n = dims[0] * dims[1];
  if (elements < n) throw std::invalid_argument(BufferTooSmall(n, elements));
  long first[3] = {1, 1, static_cast<long>(slice) + 1};
  long last[3] = {static_cast<long>(dims[0]), static_cast<long>(dims[1]), static_cast<long>(slice) + 1};
  long step[3] = {1, 1, 1};
  int status = 0;
  int any_null = 0;
  ZeroNull null;
  ffgsv(handle->file, datatype, first, last, step, null.get(), buffer, &any_null, &status);
  if (status != 0) throw std::runtime_error("Fits: Error reading image slice: " + ErrorDetails(status));
}

void Fits::WriteImgPriv(const Handle& handle, const void* data, std::size_t elements, int bitpix, int datatype,
                        const Dimensions& dims) {
  const auto checked = CheckedProduct(dims);
  if (!checked) {
    throw std::invalid_argument(fmt::format("Fits: Provided image dimensions {} hold more pixels than 64 bits can count",
                                            fmt::join(dims, " x ")));
  }
  const std::size_t n = *checked;
  if (elements != n) {
    throw std::invalid_argument(fmt::format(
        "Fits: Provided image buffer size: {} does not match size from provided dimensions: {}", elements, n));
  }
  RequireWritable(*handle);
  if (!handle->extension_name.empty()) throw std::runtime_error("Fits: Handle opened for extension table HDU");
  if (handle->hdu_type == -1) handle->hdu_type = IMAGE_HDU;
  std::vector<long> axes(dims.size());
  for (std::size_t i = 0; i < dims.size(); ++i) axes[i] = static_cast<long>(dims[i]);
  int status = 0;
  ffmahd(handle->file, 1, nullptr, &status);
  ffrsim(handle->file, bitpix, static_cast<int>(axes.size()), axes.data(), &status);
  ffppr(handle->file, datatype, 1, static_cast<LONGLONG>(elements), const_cast<void*>(data), &status);
  if (status != 0) throw std::runtime_error("Fits: Error writing image: " + ErrorDetails(status));
}

void Fits::WriteTable(const Handle& handle, const std::vector<std::pair<std::string, std::string>>& columns) {
  RequireWritable(*handle);
  if (handle->extension_name.empty()) throw std::runtime_error("Fits: Handle opened for primary image HDU");
  if (handle->hdu_type == -1) handle->hdu_type = BINARY_TBL;
  const std::size_t count = std::min(columns.size(), kMaxTableColumns);
  std::vector<char*> names(count);
  std::vector<char*> forms(count);
  std::vector<char*> units(count);
  char empty_unit[1] = {'\0'};
  for (std::size_t i = 0; i < count; ++i) {
    names[i] = const_cast<char*>(columns[i].first.c_str());
    forms[i] = const_cast<char*>(columns[i].second.c_str());
    units[i] = empty_unit;
  }
  int status = 0;
  ffcrtb(handle->file, BINARY_TBL, 0, static_cast<int>(count), names.data(), forms.data(), units.data(),
         handle->extension_name.c_str(), &status);
  if (status != 0) throw std::runtime_error("Fits: Could not create table, details: " + ErrorDetails(status));
}

void Fits::WriteColumnPriv(const Handle& handle, const void* data, std::size_t elements, int datatype, int column,
                           int first_row) {
  RequireWritable(*handle);
  int status = 0;
  ffpcl(handle->file, datatype, column, first_row, 1, static_cast<LONGLONG>(elements), const_cast<void*>(data),
        &status);
  if (status != 0) {
    throw std::runtime_error(fmt::format("Fits: Error writing column {}: {}", column, ErrorDetails(status)));
  }
}

void Fits::WriteColumnPriv(const Handle& handle, const void* data, std::size_t elements, int datatype,
                           const std::string& column, int first_row) {
  RequireWritable(*handle);
  const auto params = ReadTableParams(handle, column);
  if (params.second.empty()) throw std::invalid_argument("Fits: Column \"" + column + "\" not found");
  const auto& found = params.second.front();
  if (found.type != datatype) {
    throw std::invalid_argument(fmt::format("Fits: Column \"{}\" (index: {}) data type mismatch, expected: {} , acctual: {}",
                                            found.name, found.number, datatype, found.type));
  }
  WriteColumnPriv(handle, data, elements, datatype, found.number, first_row);
}

Fits::TableParams Fits::ReadTableParams(const Handle& handle, const std::optional<std::string>& name) {
  if (handle->hdu_type != ASCII_TBL && handle->hdu_type != BINARY_TBL) {
    throw std::runtime_error("Fits: Handle opened for primary image HDU");
  }
  int status = 0;
  int columns = 0;
  LONGLONG rows = 0;
  LONGLONG row_width = 0;
  LONGLONG heap = 0;
  ffgncl(handle->file, &columns, &status);
  ffgnrwll(handle->file, &rows, &status);
  ffgkyjj(handle->file, "NAXIS1", &row_width, nullptr, &status);
  if (status == 0 && handle->hdu_type == BINARY_TBL) ffgkyjj(handle->file, "PCOUNT", &heap, nullptr, &status);
  if (status != 0) throw std::runtime_error("Fits: Error getting table params: " + ErrorDetails(status));
  // Readers size their buffers from the row count: a file that is read must hold every row it
  // declares (a row of no bytes counts as one byte, so that no count goes unchecked).
  if (handle->read_only) {
    const std::uint64_t held = BytesAfterHeader(handle->file);
    const auto bytes =
        CheckedMul(static_cast<std::uint64_t>(std::max<LONGLONG>(rows, 0)),
                   static_cast<std::uint64_t>(std::max<LONGLONG>(row_width, 1)));
    if (rows < 0 || row_width < 0 || heap < 0 || !bytes || *bytes > held ||
        static_cast<std::uint64_t>(heap) > held - *bytes) {
      throw std::runtime_error(fmt::format("Fits: Error getting table params: {} declares {} rows of {} bytes and a "
                                           "heap of {} bytes but holds {} bytes of data",
                                           FileName(*handle), rows, row_width, heap, held));
    }
  }
  TableParams params;
  for (int c = 1; c <= columns; ++c) {
    char col_name[FLEN_VALUE] = {};
    int col_number = 0;
    int type = 0;
    long repeat = 0;
    long width = 0;
    const std::string templ = std::to_string(c);
    ffgcnn(handle->file, CASEINSEN, const_cast<char*>(templ.c_str()), col_name, &col_number, &status);
    if (status == 0) ffgtcl(handle->file, col_number, &type, &repeat, &width, &status);
    if (status != 0) throw std::runtime_error("Fits: Error getting column params: " + ErrorDetails(status));
    if (!name || *name == col_name) params.second.push_back({col_name, col_number, type});
  }
  params.first = {params.second.size(), static_cast<std::size_t>(rows)};
  return params;
}

void Fits::ReadColumnPriv(const Handle& handle, void* buffer, std::size_t elements, int datatype,
                          const std::string& column) {
  const auto params = ReadTableParams(handle, column);
  if (params.second.empty()) throw std::invalid_argument("Fits: Column \"" + column + "\" not foud");
  const std::size_t n = params.first[0] * params.first[1];
  if (elements < n) throw std::invalid_argument(BufferTooSmall(n, elements));
  // Undefined entries are flagged one by one: a plain read with a null value of 0 would not look
  // for them at all and hand them on as values.
  std::vector<char> undefined(n, 0);
  int status = 0;
  int any_undefined = 0;
  ffgcf(handle->file, datatype, params.second.front().number, 1, 1, static_cast<LONGLONG>(n), buffer,
        undefined.data(), &any_undefined, &status);
  if (status != 0) {
    throw std::runtime_error("Fits: Error reading column \"" + column + "\": " + ErrorDetails(status));
  }
  if (any_undefined != 0) throw std::runtime_error("Fits: Column \"" + column + "\" contains undefined entries");
}

}  // namespace vorn::common
