#include "vorn/common/fits.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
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

}  // namespace

void Fits::Release(HandleType* handle) noexcept {
  if (handle == nullptr) return;
  if (handle->file != nullptr) {
    // Statuses are ignored: on a read-only file the checksum update fails and changes nothing. Its
    // messages are cleared so that they do not end up in an unrelated error text.
    ffpmrk();
    int status = 0;
    ffpcks(handle->file, &status);
    status = 0;
    ffclos(handle->file, &status);
    ffcmrk();
  }
  delete handle;
}

Fits::Handle Fits::NewHandle(bool read_only, const std::optional<std::string>& extension) {
  return Handle(new HandleType{nullptr, -1, read_only, extension.value_or(std::string())}, &Fits::Release);
}

std::size_t Fits::Product(const Dimensions& dims) noexcept {
  std::size_t n = 1;
  for (const auto d : dims) n *= d;
  return n;
}

std::string Fits::BufferTooSmall(std::size_t expected, std::size_t actual) {
  return fmt::format("Fits: Provided buffer is too small, expected at least: {} , acctual: {}", expected, actual);
}

Fits::Handle Fits::FitsFile(const std::string& path, const std::optional<std::string>& extension) {
  const bool has_extension = extension && !extension->empty();
  Handle handle = NewHandle(true, has_extension ? extension : std::nullopt);
  const std::string name = has_extension ? path + "[" + *extension + "]" : path;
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
  Handle handle = NewHandle(false, ext);
  int status = 0;
  if (!overwrite) {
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
    ffpcks(handle->file, &status);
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
  ffgipr(handle->file, naxis, &bitpix, &naxis_read, axes.data(), &status);
  if (status != 0) throw std::runtime_error("Fits: Error getting img params: " + ErrorDetails(status));
  Dimensions dims(static_cast<std::size_t>(naxis));
  for (std::size_t i = 0; i < dims.size(); ++i) dims[i] = static_cast<std::size_t>(axes[i]);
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
  const std::size_t n = Product(dims);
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
  long rows = 0;
  ffgncl(handle->file, &columns, &status);
  ffgnrw(handle->file, &rows, &status);
  if (status != 0) throw std::runtime_error("Fits: Error getting table params: " + ErrorDetails(status));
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
