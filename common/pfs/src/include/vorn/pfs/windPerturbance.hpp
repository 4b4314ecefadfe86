// A table of wind perturbance samples read from a FITS file: the primary image, BITPIX -32
// (FLOAT_IMG), two axes, NAXIS1 = 2 values per sample, NAXIS2 = number of samples. m_data holds the
// values in file order (sample i at 2 i and 2 i + 1). This library only reads the samples.
//
// Errors of Read: std::runtime_error "Unable to open file <" + path + ">" for a file that cannot be opened,
// std::runtime_error "Unable to read file <" + path + ">: " + the FITS library's text for a file it
// refuses, std::invalid_argument "Unsupported number of axes", "Unsupported number of columns" and
// "Wrong data type, expected FLOAT_IMG" for another image layout. After a refused layout m_fits
// holds the new file while m_count, m_data and m_loaded keep their earlier values.
// Logging: one DEBUG line per file read, through spdlog's default logger.
// Threads: no locks; an object serves one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <valarray>

namespace CCfits {
class FITS;
}

namespace vorn::pfs {

class WindPerturbance {
 public:
  WindPerturbance() = default;

  void Read(const std::string& path);

  std::int64_t m_count = 0;              // number of samples
  std::int64_t m_reserved = 0;           // kept zero; Read does not touch it
  std::string m_reserved_text;           // kept empty; Read does not touch it
  std::valarray<float> m_data;           // all values of the file, 2 per sample
  bool m_loaded = false;                 // a file has been read
  std::shared_ptr<CCfits::FITS> m_fits;  // the file last opened
};

}  // namespace vorn::pfs
