#include "vornsup/peskInterface.hpp"

#include "vornsup/logger.hpp"
#include "vornsup/names.hpp"

#include <stdexcept>

namespace vorn::app {

PeskInterface::PeskInterface(const std::string& prefix)
    : sek::PeskInterface(prefix), m_pointWriter(std::make_shared<sek::PointWriter>()) {
  VORNSUP_TRACE_ENTRY();
}

PeskInterface::~PeskInterface() {
  m_pointWriter.reset();  // its jobs write through this interface
  if (auto writer = m_writer.Exchange(nullptr)) writer->StopWriter();
}

void PeskInterface::WriteLaunchPoints(const std::string& group, std::function<bool()> write) {
  m_pointWriter->Write(GetPrefix() + group, std::move(write));
}

void PeskInterface::SetControlState(const std::string& state) {
  VORNSUP_TRACE_ENTRY();
  SetValue(names::kPointState, state);
}

void PeskInterface::UpdateHeartbeat() {
  VORNSUP_TRACE_ENTRY();
  const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
  const double seconds =
      static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch).count()) / 1e9;
  SetValue(names::kPointHeartbeat, seconds);
}

void PeskInterface::SetGnurConfigToPesk(const std::string& commandLine) {
  VORNSUP_TRACE_ENTRY();
  SetGnurHealthToPesk(false, 0, 0);
  WriteLaunchPoints(names::kPointVornStartCmd, [this, commandLine] { return SetValue(names::kPointVornStartCmd, commandLine); });
}

void PeskInterface::SetGnurHealthToPesk(bool running, std::int32_t exitCode, std::int32_t pid) {
  WriteLaunchPoints(names::kPointVornStartRunning, [this, running, exitCode, pid] {
    // Every point is tried, whatever the one before it did. "running" goes last: a reader that sees
    // it change finds the exit code and the pid of the same change, never those of the run before.
    bool written = SetValue(names::kPointVornStartLastExitCode, exitCode);
    written = SetValue(names::kPointVornStartPid, pid) && written;
    return SetValue(names::kPointVornStartRunning, running) && written;
  });
}

std::shared_ptr<juv::pesk::PykPesk> PeskInterface::GetPeskClientHandle() { return GetPeskAdapter().GetPeskInstance(); }

std::shared_ptr<sek::PeskAsyncWriter> PeskInterface::GetPeskAsyncWriter() { return m_writer.Load(); }

void PeskInterface::SetupPeskAsyncWriter(std::chrono::seconds connectionTimeout, std::chrono::milliseconds period) {
  // An earlier writer is stopped here, not only released: whoever still holds it (GetPeskAsyncWriter)
  // would otherwise keep a second writer thread running beside the new one.
  if (auto earlier = m_writer.Exchange(nullptr)) earlier->StopWriter();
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
