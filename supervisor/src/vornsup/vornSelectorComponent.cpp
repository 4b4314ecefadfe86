/*
 * Holds a block's value, default, texts and switches behind one mutex and writes them out as data
 * points. GetCreatePoints makes the points, SetSwitch and UpdateSwitchInfo change the switches,
 * and WriteOwnPoints copies the state under the lock and writes the copy. The setters only change
 * memory, so a new value reaches its point with a later write. The description is a stored text,
 * rebuilt by the two update methods and not by SetSwitch.
 */
#include "vornsup/vornSelectorComponent.hpp"

#include "vornsup/names.hpp"

#include "skolt/boundedLine.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace vorn::app {

VornSelectorComponent::VornSelectorComponent(const std::string& name, std::uint32_t defaultValue)
    : TelFunction(name), m_value(defaultValue), m_defaultValue(defaultValue) {}

// The base points come first, then the block's own. Switch names are copied under the lock and
// each point is created with the lock released, so other threads are not held up meanwhile. This
// also fills the empty points that SetSwitch leaves.
void VornSelectorComponent::GetCreatePoints() {
  TelFunction::GetCreatePoints();
  GetCreateInto<std::uint32_t>(m_points.value, names::kLeafValue, 0);
  GetCreateInto<std::uint32_t>(m_points.default_value, names::kLeafDefaultValue, 0);
  GetCreateInto(m_points.simulated, names::kLeafSimulated, false);
  GetCreateInto<std::string>(m_points.time_of_write, names::kLeafTimeOfWrite, "");
  GetCreateInto<std::string>(m_points.shm_topic_name, names::kLeafShmTopicName, "");
  GetCreateInto<std::string>(m_points.switches, names::kLeafSwitches, "");
  std::vector<std::string> keys;
  {
    std::lock_guard lock(m_mutex);
    for (const auto& entry : m_switchPoints) keys.push_back(entry.first);
  }
  for (const auto& key : keys) {
    auto point = GetCreateDataPoint<std::uint32_t>(std::string(names::kLeafSwitchValues) + "/" + key, 0);
    std::lock_guard lock(m_mutex);
    m_switchPoints[key] = std::move(point);
  }
}

bool VornSelectorComponent::PublishToGZO(bool write) {
  if (!IsConnected()) return true;
  if (write) return TelFunction::PublishToGZO(true);
  // The block's own leaves are written whatever the flag.
  const bool result = WritePublication(juv::pesk::PykPeskUtil::Now(), /*base=*/false);
  RefreshStatusSample();
  return result;
}

// All values are copied under one lock, so a publication shows one consistent state, and the lock
// is released before the first write. SetSwitch enters a name in both maps, so the lookup by key
// finds an existing switch.
bool VornSelectorComponent::WriteOwnPoints(juv::pesk::PykPeskTimestamp now) {
  bool result = true;
  std::unique_lock lock(m_mutex);
  const std::uint32_t value = m_value, defaultValue = m_defaultValue;
  const bool simulated = m_simulated;
  const std::string timeOfWrite = m_timeOfWrite, topic = m_shmTopicName, description = m_description;
  const Points points = m_points;
  std::vector<std::pair<Point<std::uint32_t>, std::uint32_t>> switchValues;
  for (const auto& [key, point] : m_switchPoints) switchValues.emplace_back(point, m_switches[key].value);
  lock.unlock();
  // Write stands before "&& result" so that one failed point does not skip those after it; the
  // answer is true only if all succeeded.
  result = Write(points.value, value, now) && result;
  result = Write(points.default_value, defaultValue, now) && result;
  result = Write(points.simulated, simulated, now) && result;
  result = Write(points.time_of_write, timeOfWrite, now) && result;
  result = Write(points.shm_topic_name, topic, now) && result;
  result = Write(points.switches, description, now) && result;
  for (const auto& [point, switchValue] : switchValues) result = Write(point, switchValue, now) && result;
  return result;
}

// Nothing is taken back from the points, and no member changes.
bool VornSelectorComponent::ReadFromPesk() { return false; }

std::uint32_t VornSelectorComponent::GetValue() const {
  std::lock_guard lock(m_mutex);
  return m_value;
}

void VornSelectorComponent::SetValue(std::uint32_t value) {
  std::lock_guard lock(m_mutex);
  m_value = value;
}

std::uint32_t VornSelectorComponent::GetDefaultValue() const {
  std::lock_guard lock(m_mutex);
  return m_defaultValue;
}

void VornSelectorComponent::SetDefaultValue(std::uint32_t value) {
  std::lock_guard lock(m_mutex);
  m_defaultValue = value;
}

bool VornSelectorComponent::IsSimulated() const {
  std::lock_guard lock(m_mutex);
  return m_simulated;
}

void VornSelectorComponent::SetSimulated(bool simulated) {
  std::lock_guard lock(m_mutex);
  m_simulated = simulated;
}

std::string VornSelectorComponent::GetTimeOfWrite() const {
  std::lock_guard lock(m_mutex);
  return m_timeOfWrite;
}

void VornSelectorComponent::SetTimeOfWrite(const std::string& time) {
  std::lock_guard lock(m_mutex);
  m_timeOfWrite = time;
}

std::string VornSelectorComponent::GetShmTopicName() const {
  std::lock_guard lock(m_mutex);
  return m_shmTopicName;
}

void VornSelectorComponent::SetShmTopicName(const std::string& topic) {
  std::lock_guard lock(m_mutex);
  m_shmTopicName = topic;
}

// Returns a copy: changing it does not alter the block, and ValuesNeeded can work on it without
// the lock.
VornSelectorComponent::Switches VornSelectorComponent::GetSwitches() const {
  std::lock_guard lock(m_mutex);
  return m_switches;
}

// Free positions below the highest index count too: switches at 0 and 3 give 4, not 2.
std::uint32_t VornSelectorComponent::ValuesNeeded(const Switches& switches) {
  std::uint32_t needed = 0;
  for (const auto& [name, entry] : switches) needed = std::max(needed, entry.index + 1);
  return needed;
}

std::string VornSelectorComponent::GetSwitchesDescription() const {
  std::lock_guard lock(m_mutex);
  return m_description;
}

// The index is checked before the lock and before any change, so a throw leaves both maps as they
// were. Replacing a switch also empties its point until GetCreatePoints runs again.
void VornSelectorComponent::SetSwitch(const std::string& name, std::uint32_t index, std::uint32_t value) {
  if (index >= kValues) throw std::out_of_range(fmt::format("index {} is outside 0 to {}", index, kValues - 1));
  std::lock_guard lock(m_mutex);
  m_switches[name] = Switch{index, value};
  m_switchPoints[name] = nullptr;
}

// One lock spans the loop and the rebuild, so readers see neither half-updated switches nor an
// outdated text. The rebuild runs even when no value changed, which also picks up earlier
// SetSwitch calls.
void VornSelectorComponent::UpdateSwitchInfo(const Values& values) {
  std::lock_guard lock(m_mutex);
  for (auto& [name, entry] : m_switches) {
    const std::uint32_t value = values[entry.index];  // SetSwitch keeps every index below kValues
    if (value == entry.value) continue;
    VORN_PRINT_BOUNDED("Updating switch {} index {} to value {}", name, entry.index, value);
    entry.value = value;
  }
  m_description = DescribeLocked();
}

// Needed after SetSwitch when no UpdateSwitchInfo follows; until then the published text shows the
// former switches.
void VornSelectorComponent::UpdateSwitchesDescription() {
  std::lock_guard lock(m_mutex);
  m_description = DescribeLocked();
}

// The caller must hold m_mutex. An empty text marks the first entry, since every entry adds at
// least its brackets.
std::string VornSelectorComponent::DescribeLocked() const {
  std::string text;
  for (const auto& [name, entry] : m_switches) {
    if (!text.empty()) text += ", ";
    text += fmt::format("{}: [{}]={}", name, entry.index, entry.value);
  }
  return text;
}

}  // namespace vorn::app
