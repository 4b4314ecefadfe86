/*
 * Answers application commands with futures of text. Loading the configuration and exiting without
 * a reply travel to the state machine as events carrying their own request, and the future belongs
 * to that request. The log level is set at once in the caller's thread, while the list of actions
 * is built by a function posted to the event loop.
 */
#include "sek/appCmdsImpl.hpp"

#include "skolt/logText.hpp"
#include "wyv/rr/errors.hpp"
#include "skolt/logger.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <stdexcept>

namespace sek {

juv::wyv::future<std::string> AppCmdsImpl::LoadConfig() {
  auto event = std::make_shared<EventsApp::LoadConfig>();
  // The future is taken first, because the move below leaves `event` empty.
  auto reply = event->GetRequest().GetReplyFuture();
  m_adapter.PostEvent(std::move(event));
  return reply;
}

juv::wyv::future<std::string> AppCmdsImpl::ExitNoReply() {
  auto event = std::make_shared<EventsApp::ExitNoReply>();
  auto reply = event->GetRequest().GetReplyFuture();
  m_adapter.PostEvent(std::move(event));
  return reply;
}

namespace {

// The longest level name ("WARNING"): a longer text names no level and is not read further.
constexpr std::size_t kLongestLevelName = 7;
// The start of a refused text that the error shows.
constexpr std::size_t kShownLevelBytes = 64;

}  // namespace

juv::wyv::future<std::string> AppCmdsImpl::SetLogLevel(const std::string& level) {
  int value = 0;
  try {
    // A text of 7 characters goes on to the parser; one of 8 throws here and ends in the same
    // catch as a name the parser refuses.
    if (level.size() > kLongestLevelName) throw std::invalid_argument("longer than any level name");
    value = vorn::common::ParseLogLevel(level);
  } catch (const std::invalid_argument&) {
    return boost::make_exceptional_future<std::string>(
        appif::AppException(fmt::format("'{}' is not a log level (TRACE, DEBUG, INFO, WARN, ERROR, OFF)",
                                        vorn::common::EscapeLogText(level, kShownLevelBytes))));
  }
  log4cplus::Logger::getInstance(vorn::common::GetDefaultLoggerName()).setLogLevel(value);
  return boost::make_ready_future(std::string("OK"));
}

juv::wyv::future<std::string> AppCmdsImpl::ListActions() {
  // Shared because both functions below hold the promise; for one posting, either the work or the
  // refusal settles it, not both.
  auto promise = std::make_shared<juv::wyv::promise<std::string>>();
  auto reply = promise->get_future();
  m_adapter.Post([this, promise] {
    std::string actions, activities;
    for (const auto& n : m_actionMgr.GetActionNames()) actions += (actions.empty() ? "" : ", ") + n;
    for (const auto& n : m_actionMgr.GetActivityNames()) activities += (activities.empty() ? "" : ", ") + n;
    promise->set_value("actions: " + actions + "; activities: " + activities);
  }, {"AppCmds.ListActions", true}, [promise](const std::string& refusal) {
    promise->set_exception(juv::wyv::rr::ExpiredException(refusal));
  });
  return reply;
}

}  // namespace sek
