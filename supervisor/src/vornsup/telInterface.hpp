// One telescope data interface of the network-interface service (M4, M5, main structure, the
// cameras, PFS, instrument): which directions of its data flow are enabled.
//
// The directions are a vorntypes::DataFlow value (INBOUND 0, OUTBOUND 1, BIDIRECTIONAL 2) or
// kNoDirection (3, the value of a new object). The object shows them as its leaves "ingress"
// (true for 0 and 2) and "egress" (true for 1 and 2) beside the leaves of TelFunction; both are got
// or created (false) when it connects.
//
// Threads: as TelFunction; the data context changes the flow and publishes in the main thread.
#pragma once

#include "vornsup/telFunction.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace vorn::app {

class TelInterface : public TelFunction {
 public:
  static constexpr std::uint32_t kNoDirection = 3;

  explicit TelInterface(const std::string& name);

  bool ReadFromPesk() override;

  std::uint32_t GetDataFlow() const;
  // Stored unchanged, without a range test.
  void SetDataFlow(std::uint32_t flow);

  static bool IsIngress(std::uint32_t flow) noexcept { return flow == 0 || flow == 2; }
  static bool IsEgress(std::uint32_t flow) noexcept { return flow == 1 || flow == 2; }

 protected:
  void GetCreatePoints() override;
  bool WriteOwnPoints(juv::pesk::PykPeskTimestamp now) override;

 private:
  std::uint32_t m_dataFlow = kNoDirection;  // guarded by m_mutex, as the handles
  Point<bool> m_ingress;
  Point<bool> m_egress;
};

}  // namespace vorn::app
