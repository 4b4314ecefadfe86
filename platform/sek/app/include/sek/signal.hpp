// Turns operating-system signals into state-machine events.
//
// Add names the signals (SIGTERM, SIGUSR1, ...); Install starts listening: from then on each
// arrival of one of them posts a copy of the prototype event to the state machine. What follows is
// the chart's. The signals are handled through the event loop's I/O context, so the posting runs
// in the loop's thread, never inside a signal handler.
//
// Threads: construct, Add and Install in the main thread. Lifetime: destroy before the I/O context;
// the destructor stops listening and gives the signals their default handling back.
#pragma once

#include "sek/events.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <memory>

namespace sek {

class SMAdapter;

class Signal {
 public:
  Signal(boost::asio::io_context& io, SMAdapter& adapter, std::unique_ptr<AnyEvent> prototype);
  ~Signal();
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // std::system_error for a number that is no signal.
  void Add(int signalNumber);
  void Install();

 private:
  void Wait();

  boost::asio::signal_set m_signals;
  SMAdapter& m_adapter;
  std::unique_ptr<AnyEvent> m_prototype;
};

}  // namespace sek
