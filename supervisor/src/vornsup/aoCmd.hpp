// The two control objects of the control-state telemetry that carry a source beside the leaves of
// TelFunction:
//   AOCmd "ao_cmd"            which source drives the M4 command ("source") and when it was set
//                             ("last_switch_time", "{:%FT%T}"); both also go into the AO command
//                             part of the VORN_STATUS sample;
//   TelTTFunction "tt_err_tel" which camera feeds the telescope tip/tilt error ("source",
//                             StringUtils::CameraToString).
// Their own points are got or created (empty texts) when they connect.
//
// Threads: as TelFunction: the actions (main thread) and the telemetry sampler set and publish them.
#pragma once

#include "vornsup/telFunction.hpp"

#include <memory>
#include <string>

namespace vorn::app {

class AOCmd : public TelFunction {
 public:
  struct Source {
    std::string source;
    std::string last_switch_time;
  };

  explicit AOCmd(const std::string& name);

  bool ReadFromPesk() override;

  Source GetSource() const;
  void SetSource(Source source);

 protected:
  void GetCreatePoints() override;
  bool WriteOwnPoints(juv::pesk::PykPeskTimestamp now) override;

 private:
  Source m_source;  // guarded by m_mutex, as the handles
  Point<std::string> m_sourcePoint;
  Point<std::string> m_lastSwitchTimePoint;
};

class TelTTFunction : public TelFunction {
 public:
  explicit TelTTFunction(const std::string& name);

  bool ReadFromPesk() override;

  std::string GetSource() const;
  void SetSource(const std::string& source);

 protected:
  void GetCreatePoints() override;
  bool WriteOwnPoints(juv::pesk::PykPeskTimestamp now) override;

 private:
  std::string m_source;  // guarded by m_mutex, as the handle
  Point<std::string> m_sourcePoint;
};

}  // namespace vorn::app
