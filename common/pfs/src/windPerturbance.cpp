#include "vorn/pfs/windPerturbance.hpp"

#include <CCfits/CCfits>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace vorn::pfs {

namespace {

// What stands at path when it is there but is not a regular file (symbolic links followed); empty
// for a regular file or nothing. An open of a FIFO for reading would wait for a writer for good.
std::string NotARegularFile(const std::string& path) {
  std::error_code error;
  switch (std::filesystem::status(path, error).type()) {
    case std::filesystem::file_type::fifo:
      return "a FIFO (named pipe)";
    case std::filesystem::file_type::directory:
      return "a directory";
    case std::filesystem::file_type::block:
    case std::filesystem::file_type::character:
      return "a device";
    case std::filesystem::file_type::socket:
      return "a socket";
    default:
      return {};
  }
}

}  // namespace

void WindPerturbance::Read(const std::string& path) {
  if (const std::string found = NotARegularFile(path); !found.empty()) {
    throw std::runtime_error("Unable to open file <" + path + ">: " + found + ", where a regular file was expected");
  }
  if (!std::ifstream(path).is_open()) throw std::runtime_error("Unable to open file <" + path + ">");
  try {
    m_fits = std::make_shared<CCfits::FITS>(path, CCfits::Read, true);
    CCfits::PHDU& image = m_fits->pHDU();
    image.readAllKeys();
    if (image.axes() != 2) throw std::invalid_argument("Unsupported number of axes");
    if (image.axis(0) != 2) throw std::invalid_argument("Unsupported number of columns");
    if (image.bitpix() != CCfits::Ifloat) throw std::invalid_argument("Wrong data type, expected FLOAT_IMG");
    const long count = image.axis(1);
    std::valarray<float> data;
    image.read(data, 1, 2 * count);
    m_count = count;
    m_data = std::move(data);
    m_loaded = true;
  } catch (const CCfits::FitsException& e) {
    // The FITS library's errors are not standard exceptions: hand them on as one.
    throw std::runtime_error("Unable to read file <" + path + ">: " + e.message());
  }
  spdlog::debug("Read wind perturbance file, number of elements = {}", m_count);
}

}  // namespace vorn::pfs
