/*
 * Turns process signals into state-machine events. Add chooses the signals, Install arms the first
 * wait, and each signal received posts a fresh clone of the prototype.
 */
#include "sek/signal.hpp"

#include "sek/logger.hpp"
#include "sek/smAdapter.hpp"

#include "skolt/logger.hpp"

namespace sek {

Signal::Signal(boost::asio::io_context& io, SMAdapter& adapter, std::unique_ptr<AnyEvent> prototype)
    : m_signals(io), m_adapter(adapter), m_prototype(std::move(prototype)) {}

Signal::~Signal() {
  boost::system::error_code ignored;
  // The error_code forms keep the destructor from throwing.
  m_signals.cancel(ignored);
  m_signals.clear(ignored);
}

void Signal::Add(int signalNumber) { m_signals.add(signalNumber); }

void Signal::Install() { Wait(); }

void Signal::Wait() {
  m_signals.async_wait([this](const boost::system::error_code& error, int number) {
    if (error) return;  // cancelled: the handler is being destroyed
    VORN_LOG_AT(GetLogger(), log4cplus::INFO_LOG_LEVEL, "Signal {} received: posting {}", number, m_prototype->GetId());
    m_adapter.PostEvent(AnyEventPtr(m_prototype->Clone()));
    // One async_wait delivers one signal, so the wait is armed again.
    Wait();
  });
}

}  // namespace sek
