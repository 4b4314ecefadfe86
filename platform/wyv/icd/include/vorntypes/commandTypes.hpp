// Argument types of the system's commands (the generated types of the "vorntypes" interface
// library): enumerations and data objects with one virtual accessor pair per field and a virtual
// copy (clone). Data objects are made by Create (or a client's createDataEntity) with every field
// zero.
//
// Enumerations travel as their integer value and any value of the underlying type is carried, so
// a receiver can refuse values outside the enumerators itself.
// Threads: a data object is a plain value; share it between threads only while nobody writes it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vorntypes {

// The command interface's camera numbering: 0 none, then the cameras in the order of vorn::defs::Camera.
enum class Camera : std::int32_t {
  NONE = 0,
  IMG_GP1 = 1,
  IMG_GP2 = 2,
  IMG_GP3 = 3,
  IMG_PDS = 4,
  WFS_GP1 = 5,
  WFS_GP2 = 6,
  WFS_GP3 = 7,
  WFS_PDS = 8,
};

// The control modes in the order of vorn::defs::VornControlMode 1 to 6.
enum class CtrlMode : std::int32_t {
  TEL_DRIVEN = 0,
  INS_DRIVEN_SEQUENTIAL = 1,
  INS_DRIVEN_CASCADE = 2,
  TEL_DRIVEN_WITH_HESP_TT = 3,
  HIGH_ORDER_CASCADE = 4,
  HIGH_ORDER_CASCADE_WITH_HESP_TT = 5,
};

// The telescope interfaces; TEL_ALL addresses every one.
enum class TelescopeSystem : std::int32_t {
  TEL_ALL = 0,
  TEL_M4 = 1,
  TEL_M5 = 2,
  TEL_MS = 3,
  TEL_PDS_IMG = 4,
  TEL_PDS_WFS = 5,
  TEL_GP1_IMG = 6,
  TEL_GP2_IMG = 7,
  TEL_GP3_IMG = 8,
  TEL_GP1_WFS = 9,
  TEL_GP2_WFS = 10,
  TEL_GP3_WFS = 11,
  TEL_PFS = 12,
  TEL_INS = 13,
};

// Data-flow directions of a telescope interface.
enum class DataFlow : std::int32_t {
  INBOUND = 0,
  OUTBOUND = 1,
  BIDIRECTIONAL = 2,
};

// Centroiding options: option code (1 thresholded, 2 N brightest pixels, 3 centre of gravity), threshold, number of brightest pixels.
class CentOpt {
 public:
  virtual ~CentOpt();
  virtual std::uint32_t getOption() const = 0;
  virtual void setOption(std::uint32_t value) = 0;
  virtual float getThreshold() const = 0;
  virtual void setThreshold(float value) = 0;
  virtual std::uint32_t getNumBrightestPixels() const = 0;
  virtual void setNumBrightestPixels(std::uint32_t value) = 0;
  virtual std::unique_ptr<CentOpt> clone() const = 0;
  // A new data object with every field zero (or empty).
  static std::shared_ptr<CentOpt> Create();
};

// A reference position and the centroid box size, in pixels.
class RefPos {
 public:
  virtual ~RefPos();
  virtual std::uint32_t getRefPosX() const = 0;
  virtual void setRefPosX(std::uint32_t value) = 0;
  virtual std::uint32_t getRefPosY() const = 0;
  virtual void setRefPosY(std::uint32_t value) = 0;
  virtual std::uint32_t getCentBoxWidth() const = 0;
  virtual void setCentBoxWidth(std::uint32_t value) = 0;
  virtual std::uint32_t getCentBoxHeight() const = 0;
  virtual void setCentBoxHeight(std::uint32_t value) = 0;
  virtual std::unique_ptr<RefPos> clone() const = 0;
  // A new data object with every field zero (or empty).
  static std::shared_ptr<RefPos> Create();
};

// A control mode and the field-stabilization camera (NONE: keep the active one).
class VornMode {
 public:
  virtual ~VornMode();
  virtual vorntypes::CtrlMode getCtrlMode() const = 0;
  virtual void setCtrlMode(vorntypes::CtrlMode value) = 0;
  virtual vorntypes::Camera getCamera() const = 0;
  virtual void setCamera(vorntypes::Camera value) = 0;
  virtual std::unique_ptr<VornMode> clone() const = 0;
  // A new data object with every field zero (or empty).
  static std::shared_ptr<VornMode> Create();
};

// A telescope interface and a data-flow direction.
class InterfaceControlArgs {
 public:
  virtual ~InterfaceControlArgs();
  virtual vorntypes::TelescopeSystem getSystem() const = 0;
  virtual void setSystem(vorntypes::TelescopeSystem value) = 0;
  virtual vorntypes::DataFlow getDataFlow() const = 0;
  virtual void setDataFlow(vorntypes::DataFlow value) = 0;
  virtual std::unique_ptr<InterfaceControlArgs> clone() const = 0;
  // A new data object with every field zero (or empty).
  static std::shared_ptr<InterfaceControlArgs> Create();
};

}  // namespace vorntypes
