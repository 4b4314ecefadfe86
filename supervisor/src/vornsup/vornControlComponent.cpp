#include "vornsup/vornControlComponent.hpp"

#include "vornsup/names.hpp"

namespace vorn::app {

VornControlComponent::VornControlComponent(const std::string& name, const std::string& params) : TelFunction(name) {
  m_texts.params = params;
}

void VornControlComponent::ConnectToGZO(std::shared_ptr<juv::pesk::PykPesk> client, const std::string& prefix,
                                        std::shared_ptr<PubSubInterface> pubSub) {
  TelFunction::ConnectToGZO(std::move(client), prefix, std::move(pubSub));
  if (!IsConnected()) return;
  GetCreateInto<std::string>(m_points.params, names::kLeafParams, "");
  GetCreateInto<std::string>(m_points.running_params, names::kLeafRunningParams, "");
  GetCreateInto<std::string>(m_points.time_of_last_param_read, names::kLeafTimeOfLastParamRead, "");
  GetCreateInto<std::string>(m_points.time_of_last_reset, names::kLeafTimeOfLastReset, "");
}

bool VornControlComponent::PublishToGZO(bool write) {
  return PublishWithOwnLeaves(write, [this](juv::pesk::PykPeskTimestamp now) {
    std::unique_lock lock(m_mutex);
    const Texts texts = m_texts;
    const Points points = m_points;
    lock.unlock();
    Write(points.params, texts.params, now);
    Write(points.running_params, texts.running_params, now);
    Write(points.time_of_last_param_read, texts.time_of_last_param_read, now);
    Write(points.time_of_last_reset, texts.time_of_last_reset, now);
  });
}

bool VornControlComponent::ReadFromPesk() { return false; }

VornControlComponent::Texts VornControlComponent::GetTexts() const {
  std::lock_guard lock(m_mutex);
  return m_texts;
}

}  // namespace vorn::app
