/*
 * Adds two direction flags to the base object's points. Both are derived from the stored flow at
 * each write: 2 gives true and true, 3 gives false and false.
 */
#include "vornsup/telInterface.hpp"

#include "vornsup/names.hpp"

namespace vorn::app {

TelInterface::TelInterface(const std::string& name) : TelFunction(name) {}

void TelInterface::GetCreatePoints() {
  TelFunction::GetCreatePoints();
  GetCreateInto(m_ingress, names::kLeafIngress, false);
  GetCreateInto(m_egress, names::kLeafEgress, false);
}

bool TelInterface::WriteOwnPoints(juv::pesk::PykPeskTimestamp now) {
  std::unique_lock lock(m_mutex);
  const std::uint32_t flow = m_dataFlow;
  const auto ingress = m_ingress;
  const auto egress = m_egress;
  lock.unlock();
  // Kept in a variable so that a failed ingress write does not skip the egress write.
  const bool ingressWritten = Write(ingress, IsIngress(flow), now);
  return Write(egress, IsEgress(flow), now) && ingressWritten;
}

bool TelInterface::ReadFromPesk() { return false; }

std::uint32_t TelInterface::GetDataFlow() const {
  std::lock_guard lock(m_mutex);
  return m_dataFlow;
}

void TelInterface::SetDataFlow(std::uint32_t flow) {
  std::lock_guard lock(m_mutex);
  m_dataFlow = flow;
}

}  // namespace vorn::app
