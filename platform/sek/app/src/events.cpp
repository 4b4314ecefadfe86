/*
 * Holds the shared parts of events and their requests: a refusal that does nothing unless
 * overridden, a trace line, and the error for answering a request twice.
 */
#include "sek/events.hpp"
#include "sek/logger.hpp"

#include "skolt/logger.hpp"

namespace sek {

AnyEvent::~AnyEvent() = default;
void AnyEvent::Refuse(const std::string& /*refusal*/) const {}

namespace pyk::detail {

void TraceRequestMade() { VORN_LOG_AT(sek::GetLogger(), log4cplus::TRACE_LOG_LEVEL, "Request made"); }

void RefuseSecondReply() {
  VORN_LOG_AT(sek::GetLogger(), log4cplus::ERROR_LOG_LEVEL, "Reply or Exception was already sent.");
  throw sek::Exception("Reply or Exception was already sent.");
}

}  // namespace pyk::detail
}  // namespace sek
