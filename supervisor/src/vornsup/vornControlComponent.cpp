/*
 * Keeps a task's four texts and writes them to four database points: the points are got or created
 * on connection, and the texts are written from a locked snapshot.
 */
#include "vornsup/vornControlComponent.hpp"

#include "vornsup/names.hpp"

namespace vorn::app {

VornControlComponent::VornControlComponent(const std::string& name, const std::string& params) : TelFunction(name) {
  m_texts.params = params;
}

void VornControlComponent::GetCreatePoints() {
  TelFunction::GetCreatePoints();
  GetCreateInto<std::string>(m_points.params, names::kLeafParams, "");
  GetCreateInto<std::string>(m_points.running_params, names::kLeafRunningParams, "");
  GetCreateInto<std::string>(m_points.time_of_last_param_read, names::kLeafTimeOfLastParamRead, "");
  GetCreateInto<std::string>(m_points.time_of_last_reset, names::kLeafTimeOfLastReset, "");
}

bool VornControlComponent::WriteOwnPoints(juv::pesk::PykPeskTimestamp now) {
  std::unique_lock lock(m_mutex);
  const Texts texts = m_texts;
  const Points points = m_points;
  // Unlocked before writing, so a slow database write does not hold up GetTexts or UpdateTexts.
  lock.unlock();
  bool written = Write(points.params, texts.params, now);
  // Write stands left of &&, so a failed write does not stop the later ones, yet one failure still
  // makes the result false.
  written = Write(points.running_params, texts.running_params, now) && written;
  written = Write(points.time_of_last_param_read, texts.time_of_last_param_read, now) && written;
  return Write(points.time_of_last_reset, texts.time_of_last_reset, now) && written;
}

bool VornControlComponent::ReadFromPesk() { return false; }

VornControlComponent::Texts VornControlComponent::GetTexts() const {
  std::lock_guard lock(m_mutex);
  return m_texts;
}

}  // namespace vorn::app
