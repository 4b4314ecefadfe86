// The supervisor's writer of its own online-database points: the framework's interface (the
// data-point prefix, set from "cfg/pesk_uri_prefix" by SetConfig, and the adapter that writes) and
// the framework's asynchronous writer, which the supervisor makes and starts once at start-up.
//
// Construction takes the prefix (the data context passes the empty text); the writer is empty until
// SetupPeskAsyncWriter. Destruction stops a writer that exists, then releases it.
//
// Threads: every operation from any thread. The writer pointer is replaced only at start-up.
#pragma once

#include "sek/peskAsyncWriter.hpp"
#include "sek/peskInterface.hpp"
#include "vornsup/sharedSlot.hpp"

#include "pesk/pykPesk.hpp"

#include <chrono>
#include <memory>
#include <string>

namespace vorn::app {

class PeskInterface : public sek::PeskInterface {
 public:
  explicit PeskInterface(const std::string& prefix);
  ~PeskInterface() override;

  // The adapter's online-database client (possibly empty).
  virtual std::shared_ptr<juv::pesk::PykPesk> GetPeskClientHandle();
  // The asynchronous writer, empty before SetupPeskAsyncWriter.
  virtual std::shared_ptr<sek::PeskAsyncWriter> GetPeskAsyncWriter();
  // Makes a new writer in place of an earlier one (which is released, and so stopped), configures
  // it with both durations and the current prefix and starts it. A duration that is not positive
  // is the writer's std::invalid_argument; no writer after creation logs "Failed to create
  // PeskAsyncWriter object" at ERROR and throws std::runtime_error "PeskAsyncWriter creation failed".
  virtual void SetupPeskAsyncWriter(std::chrono::seconds connectionTimeout, std::chrono::milliseconds period);

 private:
  SharedSlot<sek::PeskAsyncWriter> m_writer;
};

}  // namespace vorn::app
