// A switch block of the data-flow network: a named group of switches whose values travel together,
// as an array of five uint32, over the block's shared-memory command topics (shm topic + "_cmd" and
// + "_reply"). Each switch owns one position of the array (its index, 0 to 4) and has a current
// value.
//
// Leaves, beside those of TelFunction: "value", "default_value" (uint32), "simulated" (bool),
// "time_of_write", "shm_topic_name", "switches" (texts: the description below), and
// "switch_values/<switch>" (uint32) per switch. The block gets or creates all of them when it
// connects (0, false, empty until its first publication).
//
// The description lists the switches in name order as "<name>: [<index>]=<value>", joined by
// ", " ("a: [0]=1, b: [3]=0"); a block without switches has the empty description.
//
// PublishToGZO does nothing and answers true while unconnected. Connected, it writes the block's
// own leaves and every switch value whatever the flag; the base leaves only with write true.
//
// Threads: as TelFunction; the block is configured at start-up and used by actions in the main
// thread.
#pragma once

#include "vornsup/telFunction.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace vorn::app {

class VornSelectorComponent : public TelFunction {
 public:
  static constexpr std::size_t kValues = 5;  // positions of a block's value array
  using Values = std::array<std::uint32_t, kValues>;
  struct Switch {
    std::uint32_t index = 0;  // below kValues
    std::uint32_t value = 0;
  };
  using Switches = std::map<std::string, Switch>;

  // value and default value both take defaultValue.
  VornSelectorComponent(const std::string& name, std::uint32_t defaultValue);

  bool PublishToGZO(bool write) override;
  bool ReadFromPesk() override;

  std::uint32_t GetValue() const;
  void SetValue(std::uint32_t value);
  std::uint32_t GetDefaultValue() const;
  void SetDefaultValue(std::uint32_t value);
  bool IsSimulated() const;
  void SetSimulated(bool simulated);
  std::string GetTimeOfWrite() const;
  void SetTimeOfWrite(const std::string& time);
  std::string GetShmTopicName() const;
  void SetShmTopicName(const std::string& topic);

  Switches GetSwitches() const;
  // The number of positions of the value array that the switches occupy, counted from 0: the
  // highest switch index + 1 (0 without switches). A write sends this many values, so that every
  // switch gets its value whatever positions the block leaves free.
  static std::uint32_t ValuesNeeded(const Switches& switches);
  std::string GetSwitchesDescription() const;
  // Adds the switch, or replaces the index and value of one of the same name, with an empty value
  // point. An index that is not a position of the value array throws std::out_of_range
  // "index <index> is outside 0 to 4" and changes nothing. The description is not rebuilt.
  void SetSwitch(const std::string& name, std::uint32_t index, std::uint32_t value);
  // For every switch in name order: takes v = values[index] as its value and, when that changes it,
  // writes "Updating switch <name> index <index> to value <v>" to standard output (a line a request
  // makes: at most 20 a second, the rest counted, skolt/boundedLine.hpp); then rebuilds the
  // description.
  void UpdateSwitchInfo(const Values& values);
  void UpdateSwitchesDescription();

 protected:
  void GetCreatePoints() override;
  bool WriteOwnPoints(juv::pesk::PykPeskTimestamp now) override;

 private:
  std::string DescribeLocked() const;

  // Guarded by m_mutex, as every member below.
  std::uint32_t m_value;
  std::uint32_t m_defaultValue;
  bool m_simulated = false;
  std::string m_timeOfWrite;
  std::string m_shmTopicName;
  Switches m_switches;
  std::string m_description;
  struct Points {
    Point<std::uint32_t> value;
    Point<std::uint32_t> default_value;
    Point<bool> simulated;
    Point<std::string> time_of_write;
    Point<std::string> shm_topic_name;
    Point<std::string> switches;
  } m_points;
  std::map<std::string, Point<std::uint32_t>> m_switchPoints;  // same names as m_switches
};

}  // namespace vorn::app
