// Records of the telescope streams as they travel on the wire: the M5 command, the main-structure
// (MS) correction, the PFS measurement sample with its pointing block, and the PFS correction.
//
// Big-endian fields are Boost.Endian buffers (no alignment, converted on access); the records
// contain nothing else, so their in-memory bytes are their wire bytes. Time points are 8-byte
// transport time points (docs/tai-clock.md). Static checks below hold every size and offset that a
// peer relies on; docs/telescope-streams.md gives the same tables.
#pragma once

#include "hirlo/hirlo.hpp"

#include <boost/endian/buffers.hpp>

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace vorn::defs {

using BigEndianDouble = boost::endian::big_float64_buf_t;
using BigEndianUint32 = boost::endian::big_uint32_buf_t;

// The command sent to M5 (quilp payload, 24 bytes; doubles in little-endian order, the host's).
struct M5Command {
  double piston{0.0};  // always 0
  double tip{0.0};     // M5 frame
  double tilt{0.0};    // M5 frame
};

// A time point, two big-endian doubles and a big-endian flag word: one main-structure correction,
// or one guide probe's share of a PFS correction.
struct TimedPairRecord {
  hirlo::detail::TransportTimepoint time{};
  BigEndianDouble first{0.0};
  BigEndianDouble second{0.0};
  BigEndianUint32 flag{0};
};

// The main-structure correction (quilp payload, 28 bytes): send instant, altitude and azimuth
// components, enable flag (always 1).
using MsCorrection = TimedPairRecord;

// The PFS correction (quilp payload, 84 bytes): per guide probe 1 to 3 the sample's time stamp, the
// commanded right ascension and declination, and the guide-probe centering flag (1 enabled, else 0).
struct PfsCorrection {
  std::array<TimedPairRecord, 3> gp{};
};

static_assert(std::endian::native == std::endian::little, "M5Command is written in the host's byte order");
static_assert(sizeof(M5Command) == 24 && offsetof(M5Command, tip) == 8 && offsetof(M5Command, tilt) == 16);
static_assert(sizeof(TimedPairRecord) == 28 && alignof(TimedPairRecord) == 1);
static_assert(offsetof(TimedPairRecord, first) == 8 && offsetof(TimedPairRecord, second) == 16 &&
              offsetof(TimedPairRecord, flag) == 24);
static_assert(sizeof(PfsCorrection) == 84);
static_assert(std::is_trivially_copyable_v<TimedPairRecord> && std::is_trivially_copyable_v<PfsCorrection>);

}  // namespace vorn::defs

namespace vorn::pfs {

// The telescope pointing at the end of a PFS measurement sample (40 bytes, big-endian doubles):
// hour angle, declination, azimuth, zenith distance and the north angle, in radians.
struct TelPointingData {
  defs::BigEndianDouble pointing_angle_1{0.0};
  defs::BigEndianDouble pointing_angle_2{0.0};
  defs::BigEndianDouble pointing_angle_3{0.0};
  defs::BigEndianDouble pointing_angle_4{0.0};
  defs::BigEndianDouble north_angle{0.0};
};

// What the PFS reports of one guide probe (40 bytes); the bytes between are not read.
struct GuideProbeTarget {
  defs::BigEndianDouble pos_err_ra{0.0};
  defs::BigEndianDouble pos_err_dec{0.0};
  std::array<std::uint8_t, 16> not_read{};
  defs::BigEndianDouble az{0.0};
};

// The PFS measurement sample (quilp payload, 312 bytes). Guide probes 1 to 3 start every 88 bytes
// from byte 44; the pointing block ends the sample. Bytes marked not read are the PFS's own.
struct PFSTargetData {
  std::array<std::uint8_t, 44> head{};  // not read
  GuideProbeTarget gp1{};
  std::array<std::uint8_t, 48> after_gp1{};  // not read
  GuideProbeTarget gp2{};
  std::array<std::uint8_t, 48> after_gp2{};  // not read
  GuideProbeTarget gp3{};
  std::array<std::uint8_t, 12> after_gp3{};  // not read
  TelPointingData pointing{};
};

static_assert(sizeof(TelPointingData) == 40 && sizeof(GuideProbeTarget) == 40 && offsetof(GuideProbeTarget, az) == 32);
static_assert(sizeof(PFSTargetData) == 312 && alignof(PFSTargetData) == 1);
static_assert(offsetof(PFSTargetData, gp1) == 44 && offsetof(PFSTargetData, gp2) == 132 &&
              offsetof(PFSTargetData, gp3) == 220 && offsetof(PFSTargetData, pointing) == 272);
static_assert(std::is_trivially_copyable_v<PFSTargetData>);

}  // namespace vorn::pfs
