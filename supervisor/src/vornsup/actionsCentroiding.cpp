// The centroiding commands of ActionsVorn: SetCOpt, SetCRef, GetCOpt, GetCRef, each passed to the
// service client (actionsVorn.hpp).
#include "vornsup/actionsVorn.hpp"

#include "vornsup/actionForm.hpp"
#include "vornsup/logger.hpp"
#include "vornsup/vornEvents.hpp"
#include "vornsup/zarnCall.hpp"
#include "vornsup/zarnClient.hpp"

namespace vorn::app {

// Answer replies with the string the lambda returns. The command is recorded before the payload is
// read, so the record exists even when the service then refuses or fails the call.
void ActionsVorn::SetCOpt(drelm::Context* context) {
  Answer<VornEvents::SetCOpt>(context, [this](const auto& event) {
    RecordCommand("SetCOpt");
    const auto& options = *event.GetRequest().GetRequestPayload();
    return SetCOptImpl(options.getOption(), options.getThreshold(), options.getNumBrightestPixels());
  });
}

void ActionsVorn::SetCRef(drelm::Context* context) {
  Answer<VornEvents::SetCRef>(context, [this](const auto& event) {
    RecordCommand("SetCRef");
    const auto& ref = *event.GetRequest().GetRequestPayload();
    return SetCRefImpl(ref.getRefPosX(), ref.getRefPosY(), ref.getCentBoxWidth(), ref.getCentBoxHeight());
  });
}

// The two getters leave no RecordCommand entry, unlike the two setters.
void ActionsVorn::GetCOpt(drelm::Context* context) {
  Answer<VornEvents::GetCOpt>(context, [this](const auto&) { return GetCOptImpl(); });
}

void ActionsVorn::GetCRef(drelm::Context* context) {
  Answer<VornEvents::GetCRef>(context, [this](const auto&) { return GetCRefImpl(); });
}

std::string ActionsVorn::SetCOptImpl(std::uint32_t option, float threshold, std::uint32_t numBrightestPixels) {
  VORNSUP_TRACE_ENTRY();
  VORNSUP_LOG_BOUNDED_INFO("Got SetCOpt Command");
  // The lambda holds references to this method's parameters, so CallZarn has to be done with it
  // before it returns; a queued or deferred call would read dead variables.
  return CallZarn(m_dc, "SetCOpt",
                  [&](ZarnClient& client) { return client.SetCOpt(option, threshold, numBrightestPixels); });
}

// The four arguments share one type, so a swapped pair would still compile: the order x, y, width,
// height has to stay the same in SetCRef, here and in the client call.
std::string ActionsVorn::SetCRefImpl(std::uint32_t refPosX, std::uint32_t refPosY, std::uint32_t centBoxWidth,
                                     std::uint32_t centBoxHeight) {
  VORNSUP_TRACE_ENTRY();
  VORNSUP_LOG_BOUNDED_INFO("Got SetCRef Command");
  return CallZarn(m_dc, "SetCRef",
                  [&](ZarnClient& client) { return client.SetCRef(refPosX, refPosY, centBoxWidth, centBoxHeight); });
}

std::string ActionsVorn::GetCOptImpl() {
  VORNSUP_TRACE_ENTRY();
  VORNSUP_LOG_BOUNDED_INFO("Got GetCOpt Command");
  // The client's text is the reply itself, so the values read come back through the same string
  // that carries an error.
  return CallZarn(m_dc, "GetCOpt", [](ZarnClient& client) { return client.GetCOpt(); });
}

std::string ActionsVorn::GetCRefImpl() {
  VORNSUP_TRACE_ENTRY();
  VORNSUP_LOG_BOUNDED_INFO("Got GetCRef Command");
  return CallZarn(m_dc, "GetCRef", [](ZarnClient& client) { return client.GetCRef(); });
}

}  // namespace vorn::app
