/*
 * Holds a source text in memory for each of two control objects and writes it to their database
 * points. The setters only replace the value under m_mutex; it goes out when WriteOwnPoints next
 * runs, through the handles GetCreatePoints obtained.
 */
#include "vornsup/aoCmd.hpp"

#include "vornsup/names.hpp"

namespace vorn::app {

AOCmd::AOCmd(const std::string& name) : TelFunction(name) {}

void AOCmd::GetCreatePoints() {
  TelFunction::GetCreatePoints();
  GetCreateInto<std::string>(m_sourcePoint, names::kLeafSource, "");
  GetCreateInto<std::string>(m_lastSwitchTimePoint, names::kLeafLastSwitchTime, "");
}

bool AOCmd::WriteOwnPoints(juv::pesk::PykPeskTimestamp now) {
  std::unique_lock lock(m_mutex);
  // Copied whole under one lock, so a concurrent SetSource cannot pair an old source with a new
  // switch time.
  const Source source = m_source;
  const auto sourcePoint = m_sourcePoint;
  const auto timePoint = m_lastSwitchTimePoint;
  lock.unlock();
  const bool sourceWritten = Write(sourcePoint, source.source, now);
  // Write stands left of && so the time is still written when the source write returned false.
  return Write(timePoint, source.last_switch_time, now) && sourceWritten;
}

// Takes nothing back: m_source changes only through SetSource.
bool AOCmd::ReadFromPesk() { return false; }

AOCmd::Source AOCmd::GetSource() const {
  std::lock_guard lock(m_mutex);
  return m_source;
}

void AOCmd::SetSource(Source source) {
  std::lock_guard lock(m_mutex);
  m_source = std::move(source);
}

TelTTFunction::TelTTFunction(const std::string& name) : TelFunction(name) {}

void TelTTFunction::GetCreatePoints() {
  TelFunction::GetCreatePoints();
  GetCreateInto<std::string>(m_sourcePoint, names::kLeafSource, "");
}

bool TelTTFunction::WriteOwnPoints(juv::pesk::PykPeskTimestamp now) {
  std::unique_lock lock(m_mutex);
  const std::string source = m_source;
  const auto point = m_sourcePoint;
  // Released before Write, so GetSource and SetSource need not wait for the database.
  lock.unlock();
  return Write(point, source, now);
}

bool TelTTFunction::ReadFromPesk() { return false; }

std::string TelTTFunction::GetSource() const {
  std::lock_guard lock(m_mutex);
  return m_source;
}

void TelTTFunction::SetSource(const std::string& source) {
  std::lock_guard lock(m_mutex);
  m_source = source;
}

}  // namespace vorn::app
