// The system's enumerations and their texts.
//
// Camera: the eight cameras; configuration names them by the enumerator text through the one
// camera-name table below; commands number them 1 to 8 in the same order (0: none).
// VornControlMode: the six control modes, 1 to 6; commands number them 0 to 5 in the same order.
// AoCommandSource: who commands M4; OFF until a control mode selects a source.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

namespace vorn::defs {

enum class Camera : std::uint32_t {
  IMG_GP1 = 0,
  IMG_GP2 = 1,
  IMG_GP3 = 2,
  IMG_PDS = 3,
  WFS_GP1 = 4,
  WFS_GP2 = 5,
  WFS_GP3 = 6,
  WFS_PDS = 7,
};
inline constexpr std::uint32_t kCameraCount = 8;

enum class VornControlMode : std::uint32_t {
  TEL_DRIVEN = 1,
  INS_DRIVEN_SEQUENTIAL = 2,
  INS_DRIVEN_CASCADE = 3,
  TEL_DRIVEN_WITH_HESP_TT = 4,
  HIGH_ORDER_CASCADE = 5,
  HIGH_ORDER_CASCADE_WITH_HESP_TT = 6,
};

enum class AoCommandSource : std::int32_t {
  NONE = 0,
  GZO_TEL = 1,
  INS = 2,
  OFF = 3,
};

// The camera-name table: exact, case-sensitive enumerator texts. Lookups use at(), so an unknown
// name raises std::out_of_range ("map::at").
inline const std::map<std::string, Camera>& CameraNameTable() {
  static const std::map<std::string, Camera> table = {
      {"IMG_GP1", Camera::IMG_GP1}, {"IMG_GP2", Camera::IMG_GP2}, {"IMG_GP3", Camera::IMG_GP3},
      {"IMG_PDS", Camera::IMG_PDS}, {"WFS_GP1", Camera::WFS_GP1}, {"WFS_GP2", Camera::WFS_GP2},
      {"WFS_GP3", Camera::WFS_GP3}, {"WFS_PDS", Camera::WFS_PDS},
  };
  return table;
}
inline Camera CameraFromName(const std::string& name) { return CameraNameTable().at(name); }

// Command numbering: cameras 1 to 8, 0 (or anything else) meaning none.
inline std::optional<Camera> CameraFromCommandNumber(std::uint32_t number) {
  if (number < 1 || number > kCameraCount) return std::nullopt;
  return static_cast<Camera>(number - 1);
}
inline std::uint32_t CameraToCommandNumber(Camera camera) { return static_cast<std::uint32_t>(camera) + 1; }

// Command numbering: modes 0 to 5; empty for any other number.
inline std::optional<VornControlMode> ControlModeFromCommandNumber(std::uint32_t number) {
  if (number > 5) return std::nullopt;
  return static_cast<VornControlMode>(number + 1);
}
inline std::uint32_t ControlModeToCommandNumber(VornControlMode mode) { return static_cast<std::uint32_t>(mode) - 1; }

inline bool IsValidControlMode(std::uint32_t value) { return value >= 1 && value <= 6; }

}  // namespace vorn::defs

namespace vorn {

// The enumerator's name; std::runtime_error "Unknown enum value." for a value without one.
inline std::string to_string(defs::Camera camera) {
  switch (camera) {
    case defs::Camera::IMG_GP1: return "IMG_GP1";
    case defs::Camera::IMG_GP2: return "IMG_GP2";
    case defs::Camera::IMG_GP3: return "IMG_GP3";
    case defs::Camera::IMG_PDS: return "IMG_PDS";
    case defs::Camera::WFS_GP1: return "WFS_GP1";
    case defs::Camera::WFS_GP2: return "WFS_GP2";
    case defs::Camera::WFS_GP3: return "WFS_GP3";
    case defs::Camera::WFS_PDS: return "WFS_PDS";
  }
  throw std::runtime_error("Unknown enum value.");
}

inline std::string to_string(defs::VornControlMode mode) {
  switch (mode) {
    case defs::VornControlMode::TEL_DRIVEN: return "TEL_DRIVEN";
    case defs::VornControlMode::INS_DRIVEN_SEQUENTIAL: return "INS_DRIVEN_SEQUENTIAL";
    case defs::VornControlMode::INS_DRIVEN_CASCADE: return "INS_DRIVEN_CASCADE";
    case defs::VornControlMode::TEL_DRIVEN_WITH_HESP_TT: return "TEL_DRIVEN_WITH_HESP_TT";
    case defs::VornControlMode::HIGH_ORDER_CASCADE: return "HIGH_ORDER_CASCADE";
    case defs::VornControlMode::HIGH_ORDER_CASCADE_WITH_HESP_TT: return "HIGH_ORDER_CASCADE_WITH_HESP_TT";
  }
  throw std::runtime_error("Unknown enum value.");
}

// "NONE", "GZO/TEL", "INS", "OFF".
inline std::string to_string(defs::AoCommandSource source) {
  switch (source) {
    case defs::AoCommandSource::NONE: return "NONE";
    case defs::AoCommandSource::GZO_TEL: return "GZO/TEL";
    case defs::AoCommandSource::INS: return "INS";
    case defs::AoCommandSource::OFF: return "OFF";
  }
  throw std::runtime_error("Unknown enum value.");
}

}  // namespace vorn
