// One-shot diagnostic dumps of camera frames to FITS files under fixed names (in /tmp).
//
// WriteFrameDump writes one image of unsigned 16-bit pixels (BITPIX 16 with the unsigned offset, so
// that every value from 0 to 65535 survives and reads back with the same calls as a signed 16-bit
// image) to path without ever following a link or writing over anything but a regular file of this
// process's user:
//   1. a path that exists and is not a regular file owned by the effective user is refused; our own
//      regular file is removed;
//   2. the FITS file is written in a private directory (mode 0700) next to path;
//   3. path is created exclusively (O_CREAT | O_EXCL | O_NOFOLLOW): whatever appeared there in the
//      meantime makes the creation fail and is left alone; the bytes are copied into it.
// A refusal or a failure of the file system is one WARN naming the path and the reason, and the
// result false; the private directory is removed in every case. Failures of the FITS layer (buffer
// size against the dimensions, cfitsio errors) are thrown as its exceptions.
//
// OneShotFlag: armed at construction; Take disarms it and answers true exactly once, however many
// threads race for it.
// Threads: WriteFrameDump may be called from any thread; it is not meant for a per-frame path.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace vorn::zarn {

bool WriteFrameDump(const std::string& path, std::span<const std::uint16_t> pixels, std::size_t columns,
                    std::size_t rows);

class OneShotFlag {
 public:
  bool Take() noexcept { return m_armed.exchange(false); }
  // Arms the flag again (tests).
  void Rearm() noexcept { m_armed.store(true); }

 private:
  std::atomic<bool> m_armed{true};
};

// The process-wide dump flags: one for the peko imaging inputs, one for the Marana inputs, one for
// the wavefront-sensor peko inputs.
OneShotFlag& PekoImagingDumpFlag();
OneShotFlag& MaranaDumpFlag();
OneShotFlag& PekoWfsDumpFlag();

}  // namespace vorn::zarn
