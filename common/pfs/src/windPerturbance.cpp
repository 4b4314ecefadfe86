#include "vorn/pfs/windPerturbance.hpp"

#include <CCfits/CCfits>
#include <spdlog/spdlog.h>

#include <fstream>
#include <stdexcept>

namespace vorn::pfs {

void WindPerturbance::Read(const std::string& path) {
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
