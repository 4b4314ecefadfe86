// The "ZarnCmds" service: each command becomes an event of Events carrying a new request (the
// argument record copied, the 8-bit value of StartGuiding kept) and is posted to the state machine;
// the handler returns the request's reply future. The chart's action, or the reject handler of the
// event, answers it with a text (docs/zarn.md lists every reply).
//
// Threads: the handlers run in the request/reply server's thread and only post; concurrent
// requests need no lock. The service holds no per-request state.
#pragma once

#include "sek/smAdapter.hpp"
#include "zarnif/zarnCmds.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace zarn {

class CmdsImpl : public zarnif::AsyncZarnCmds {
 public:
  explicit CmdsImpl(sek::SMAdapter& adapter);
  ~CmdsImpl() override;

  juv::wyv::future<std::string> Handover() override;
  juv::wyv::future<std::string> StartGuiding(std::uint8_t value) override;
  juv::wyv::future<std::string> SetCRef(const std::shared_ptr<const vorntypes::RefPos>& ref) override;
  juv::wyv::future<std::string> SetCOpt(const std::shared_ptr<const vorntypes::CentOpt>& opt) override;
  juv::wyv::future<std::string> SetMode(const std::shared_ptr<const vorntypes::VornMode>& mode) override;
  juv::wyv::future<std::string> GetCRef() override;
  juv::wyv::future<std::string> GetCOpt() override;
  juv::wyv::future<std::string> GetControlMode() override;
  juv::wyv::future<std::string> GetActiveCameraFs() override;
  juv::wyv::future<std::string> EnableGPCentering() override;
  juv::wyv::future<std::string> DisableGPCentering() override;
  juv::wyv::future<std::string> GetConfig() override;

 private:
  template <class Event, class... Payload>
  juv::wyv::future<std::string> Post(Payload&&... payload);

  sek::SMAdapter& m_adapter;
};

}  // namespace zarn
