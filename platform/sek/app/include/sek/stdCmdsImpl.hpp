// The framework's standard command service ("StdCmds") on a state-machine adapter.
//
// Init, Enable, Disable, Stop and Exit post EventsStd::Init ... EventsStd::Exit, each with a new
// request, and return its reply future: the chart's action answers it (or a reject handler).
// GetStatus answers the adapter's status as it stands, at once, without waiting for the work any
// client queued (SMAdapter::StatusReply): the state the last command whose handling ended left.
//
// Threads: the handlers run in the request/reply server's thread and only post.
#pragma once

#include "sek/smAdapter.hpp"

#include "stdif/stdCmds.hpp"

namespace sek {

class StdCmdsImpl : public stdif::AsyncStdCmds {
 public:
  explicit StdCmdsImpl(SMAdapter& adapter) : m_adapter(adapter) {}
  juv::wyv::future<std::string> Init() override;
  juv::wyv::future<std::string> Enable() override;
  juv::wyv::future<std::string> Disable() override;
  juv::wyv::future<std::string> Stop() override;
  juv::wyv::future<std::string> Exit() override;
  juv::wyv::future<std::string> GetStatus() override;

 private:
  SMAdapter& m_adapter;
};

}  // namespace sek
