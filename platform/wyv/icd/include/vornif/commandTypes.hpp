// Argument types of the supervisor's own commands (the generated types of the "vornif" interface
// library), made like those of vorntypes/commandTypes.hpp.
#pragma once

#include "vorntypes/commandTypes.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vornif {

// Where a disturbance is injected.
enum class DisturbanceInjectionInterface : std::int32_t {
  DI_M4_MODES = 0,
  DI_M4_ZONAL = 1,
  DI_M5_TIP_TILT = 2,
  DI_FS_TIP_TILT = 3,
  DI_HESP_MODES = 4,
};

// Where telemetry is recorded.
enum class TelemExtractionInterface : std::int32_t {
  TE_M4_COMMAND = 0,
  TE_M4_POSITION = 1,
  TE_M5_COMMAND = 2,
  TE_FS_LOOP = 3,
  TE_HESP_LOOP = 4,
};

// The guide camera and whether guiding is forced.
class StartGuidingArgs {
 public:
  virtual ~StartGuidingArgs();
  virtual vorntypes::Camera getCamera() const = 0;
  virtual void setCamera(vorntypes::Camera value) = 0;
  virtual bool getForced() const = 0;
  virtual void setForced(bool value) = 0;
  virtual std::unique_ptr<StartGuidingArgs> clone() const = 0;
  // A new data object with every field zero (or empty).
  static std::shared_ptr<StartGuidingArgs> Create();
};

// A switch block and its switch values.
class BlockArgs {
 public:
  virtual ~BlockArgs();
  virtual std::string getName() const = 0;
  virtual void setName(const std::string& value) = 0;
  virtual std::vector<std::uint32_t> getValues() const = 0;
  virtual void setValues(const std::vector<std::uint32_t>& value) = 0;
  virtual std::unique_ptr<BlockArgs> clone() const = 0;
  // A new data object with every field zero (or empty).
  static std::shared_ptr<BlockArgs> Create();
};

// A co-processing task and whether it is reset after its parameters are applied.
class ApplyParamsArgs {
 public:
  virtual ~ApplyParamsArgs();
  virtual std::string getTask() const = 0;
  virtual void setTask(const std::string& value) = 0;
  virtual bool getReset() const = 0;
  virtual void setReset(bool value) = 0;
  virtual std::unique_ptr<ApplyParamsArgs> clone() const = 0;
  // A new data object with every field zero (or empty).
  static std::shared_ptr<ApplyParamsArgs> Create();
};

// A disturbance injection point and its value.
class InjectDisturbanceArgs {
 public:
  virtual ~InjectDisturbanceArgs();
  virtual vornif::DisturbanceInjectionInterface getPoint() const = 0;
  virtual void setPoint(vornif::DisturbanceInjectionInterface value) = 0;
  virtual double getValue() const = 0;
  virtual void setValue(double value) = 0;
  virtual std::unique_ptr<InjectDisturbanceArgs> clone() const = 0;
  // A new data object with every field zero (or empty).
  static std::shared_ptr<InjectDisturbanceArgs> Create();
};

// A telemetry recording point and its value.
class RecordTelemArgs {
 public:
  virtual ~RecordTelemArgs();
  virtual vornif::TelemExtractionInterface getPoint() const = 0;
  virtual void setPoint(vornif::TelemExtractionInterface value) = 0;
  virtual double getValue() const = 0;
  virtual void setValue(double value) = 0;
  virtual std::unique_ptr<RecordTelemArgs> clone() const = 0;
  // A new data object with every field zero (or empty).
  static std::shared_ptr<RecordTelemArgs> Create();
};

}  // namespace vornif
