#include "vornsup/peskInterface.hpp"

#include "vornsup/logger.hpp"

#include <stdexcept>

namespace vorn::app {

PeskInterface::PeskInterface(const std::string& prefix) : sek::PeskInterface(prefix) { VORNSUP_TRACE_ENTRY(); }

PeskInterface::~PeskInterface() {
  if (auto writer = m_writer.Exchange(nullptr)) writer->StopWriter();
}

std::shared_ptr<juv::pesk::PykPesk> PeskInterface::GetPeskClientHandle() { return GetPeskAdapter().GetPeskInstance(); }

std::shared_ptr<sek::PeskAsyncWriter> PeskInterface::GetPeskAsyncWriter() { return m_writer.Load(); }

void PeskInterface::SetupPeskAsyncWriter(std::chrono::seconds connectionTimeout, std::chrono::milliseconds period) {
  auto writer = std::make_shared<sek::PeskAsyncWriter>(connectionTimeout, period);
  m_writer.Store(writer);
  if (!writer) {
    VORNSUP_LOG_ERROR("Failed to create PeskAsyncWriter object");
    throw std::runtime_error("PeskAsyncWriter creation failed");
  }
  writer->Configure(connectionTimeout, period, GetPrefix());
  writer->StartWriter();
}

}  // namespace vorn::app
