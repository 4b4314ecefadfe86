// A co-processing task of the data-flow network as the supervisor's co-processing commands address
// it: its configured parameter text, the parameter text it runs with and two time texts.
//
// Leaves, beside those of TelFunction: "params", "running_params", "time_of_last_param_read" and
// "time_of_last_reset" (texts), got or created (empty) when it connects.
//
// Threads: as TelFunction; the task is configured at start-up and used by actions in the main
// thread.
#pragma once

#include "vornsup/telFunction.hpp"

#include <memory>
#include <string>

namespace vorn::app {

class VornControlComponent : public TelFunction {
 public:
  VornControlComponent(const std::string& name, const std::string& params);

  bool ReadFromPesk() override;

  struct Texts {
    std::string params;
    std::string running_params;
    std::string time_of_last_param_read;
    std::string time_of_last_reset;
  };
  Texts GetTexts() const;
  // Runs f(Texts&) under the object's lock.
  template <class F>
  void UpdateTexts(F&& f) {
    std::lock_guard lock(m_mutex);
    f(m_texts);
  }

 protected:
  void GetCreatePoints() override;
  bool WriteOwnPoints(juv::pesk::PykPeskTimestamp now) override;

 private:
  Texts m_texts;  // guarded by m_mutex, as the handles
  struct Points {
    Point<std::string> params;
    Point<std::string> running_params;
    Point<std::string> time_of_last_param_read;
    Point<std::string> time_of_last_reset;
  } m_points;
};

}  // namespace vorn::app
