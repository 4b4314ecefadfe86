// The framework's application command service ("AppCmds") on a state-machine adapter and an
// action manager.
//
// LoadConfig and ExitNoReply post EventsApp::LoadConfig and EventsApp::ExitNoReply for the chart's actions. SetLogLevel sets the level of the program's
// logger (vorn::common::GetDefaultLoggerName) and answers "OK", or fails with appif::AppException
// "'<text>' is not a log level (TRACE, DEBUG, INFO, WARN, ERROR, OFF)" for a text that is no level,
// the text escaped and cut at 64 bytes as a log line shows outside text (a text longer than any
// level name is not read further). ListActions answers "actions: <names>; activities: <names>".
//
// Threads: the handlers run in the request/reply server's thread; ListActions reads the action
// manager in the event loop's thread.
#pragma once

#include "sek/actionMgr.hpp"
#include "sek/smAdapter.hpp"

#include "appif/appCmds.hpp"

namespace sek {

class AppCmdsImpl : public appif::AsyncAppCmds {
 public:
  AppCmdsImpl(SMAdapter& adapter, ActionMgr& actionMgr) : m_adapter(adapter), m_actionMgr(actionMgr) {}
  juv::wyv::future<std::string> LoadConfig() override;
  juv::wyv::future<std::string> ExitNoReply() override;
  juv::wyv::future<std::string> SetLogLevel(const std::string& level) override;
  juv::wyv::future<std::string> ListActions() override;

 private:
  SMAdapter& m_adapter;
  ActionMgr& m_actionMgr;
};

}  // namespace sek
