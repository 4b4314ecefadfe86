/*
 * Keeps the fields of one function in memory and copies them to database points and to the status
 * sample. Connecting stores the client and prefix, then gets the points; setters change only the
 * fields; publishing takes a time stamp, writes through the point writer or directly, then
 * refreshes the sample. Points that an unavailable database left unfetched are marked pending and
 * fetched by the next write. The mutex is not recursive, so it is let go before a call to another
 * method that locks it.
 */
#include "vornsup/telFunction.hpp"

#include "vornsup/logger.hpp"
#include "vornsup/names.hpp"
#include "vornsup/pubSubInterface.hpp"

#include <fmt/chrono.h>

#include <chrono>
#include <cstdint>
#include <ctime>

namespace vorn::app {

TelFunction::TelFunction(const std::string& name) : m_name(name) {}

TelFunction::~TelFunction() = default;

void TelFunction::ConnectToGZO(std::shared_ptr<juv::pesk::PykPesk> client, const std::string& prefix,
                               std::shared_ptr<PubSubInterface> pubSub) {
  VORNSUP_LOG_BOUNDED_DEBUG("Connect to Pesk: {}{}", prefix, m_name);
  if (!client || prefix.empty()) {
    const bool handle = static_cast<bool>(client);
    {
      std::lock_guard lock(m_mutex);
      m_client.reset();
      m_prefix.clear();
      m_pointsPending = false;
      m_pubSub = std::move(pubSub);
    }
    VORNSUP_LOG_BOUNDED_DEBUG("Not connected to PESK: [{}]: handle: {}, prefix: {}", m_name, handle ? 1 : 0, prefix);
    return;
  }
  {
    // Client and prefix must be in place before GetCreatePoints, which reads them back through
    // GetConnection. The block ends the lock first, as GetCreateInto takes it again for each
    // handle.
    std::lock_guard lock(m_mutex);
    m_client = std::move(client);
    m_prefix = prefix;
    m_pointsPending = false;
  }
  try {
    GetCreatePoints();
  } catch (const juv::pesk::PykPeskUnavailable& e) {
    std::lock_guard lock(m_mutex);
    m_pointsPending = true;
    m_pubSub = std::move(pubSub);
    VORNSUP_LOG_BOUNDED_DEBUG("The points of {}{} wait for the online database: {}", prefix, m_name, e.what());
    return;
  }
  std::lock_guard lock(m_mutex);
  m_pubSub = std::move(pubSub);
}

void TelFunction::GetCreatePoints() {
  GetCreateInto(m_points.enabled, names::kLeafEnabled, false);
  GetCreateInto(m_points.active, names::kLeafActive, false);
  GetCreateInto<std::string>(m_points.status, names::kLeafStatus, "");
  GetCreateInto<std::string>(m_points.message, names::kLeafMessage, "");
  GetCreateInto<std::string>(m_points.message_time, names::kLeafMessageTime, "");
}

// True also means that nothing was pending or that no client is held. On any database error the
// flag stays set, so the next write tries again.
bool TelFunction::FetchPendingPoints() {
  {
    std::lock_guard lock(m_mutex);
    if (!m_pointsPending || !m_client) return true;
  }
  try {
    GetCreatePoints();
  } catch (const juv::pesk::PykPeskException& e) {
    DatabaseFailed(e);
    return false;
  }
  std::lock_guard lock(m_mutex);
  m_pointsPending = false;
  return true;
}

void TelFunction::DatabaseFailed(const juv::pesk::PykPeskException& e) {
  if (dynamic_cast<const juv::pesk::PykPeskUnavailable*>(&e) != nullptr) {
    VORNSUP_LOG_BOUNDED_DEBUG("No PESK write of {}: {}", m_name, e.what());  // the client logs the outage
    return;
  }
  // The incremented value is kept in a local, so threads that fail together each test and log
  // their own count.
  const std::uint64_t errors = ++m_databaseErrors;
  if (juv::pesk::detail::IsLogCount(errors)) {
    VORNSUP_LOG_WARN("No PESK write of {} ({} so far): {}", m_name, errors, e.what());
  }
}

bool TelFunction::PublishToGZO(bool write) {
  bool result = true;
  if (write) {
    if (!IsConnected()) {
      const std::string prefix = GetPrefix();
      VORNSUP_LOG_BOUNDED_DEBUG("No PESK write, not connected: {}{}", prefix, m_name);
      result = false;
    } else {
      // The time is taken once here and travels with the job, so a write that is repeated later
      // still carries the time of this publication.
      result = WritePublication(juv::pesk::PykPeskUtil::Now(), /*base=*/true);
    }
  }
  // Runs whatever the write did: the sample follows the fields, not the database.
  RefreshStatusSample();
  return result;
}

bool TelFunction::WritePublication(juv::pesk::PykPeskTimestamp now, bool base) {
  std::shared_ptr<sek::PointWriter> writer;
  std::string key;
  {
    std::lock_guard lock(m_mutex);
    writer = m_writer.lock();
    key = m_prefix + m_name;
  }
  // Empty when no shared pointer owns the object; a job could then outlive it, so the points are
  // written at once in this thread.
  const std::shared_ptr<TelFunction> self = weak_from_this().lock();
  if (!writer || !self) return WritePoints(now, base);
  // A job that waits keeps the object: it writes the fields the object then holds.
  return writer->Write(key, [self, now, base] { return self->WritePoints(now, base); });
}

bool TelFunction::WritePoints(juv::pesk::PykPeskTimestamp now, bool base) {
  // A failed fetch does not end the write: the handles already held are still written. Write
  // answers true for an empty handle, so only this result reports the points that are missing.
  bool result = FetchPendingPoints();
  if (base) {
    // Fields and handles are copied when the write runs, not when it was asked for, so a job that
    // waited writes the current values.
    std::unique_lock lock(m_mutex);
    const std::string prefix = m_prefix;
    const State state = m_state;
    const BasePoints points = m_points;
    lock.unlock();
    VORNSUP_LOG_TRACE("Writing object to Pesk: {}{}", prefix, m_name);
    // Every point is tried, whatever the one before it did.
    result = Write(points.enabled, state.enabled, now) && result;
    result = Write(points.active, state.active, now) && result;
    result = Write(points.status, state.status, now) && result;
    result = Write(points.message, state.message, now) && result;
    result = Write(points.message_time, state.message_time, now) && result;
  }
  // The call stands left of && so that the subclass's leaves are tried even after a base leaf
  // failed.
  return WriteOwnPoints(now) && result;
}

bool TelFunction::WriteOwnPoints(juv::pesk::PykPeskTimestamp /*now*/) { return true; }

void TelFunction::SetPointWriter(std::weak_ptr<sek::PointWriter> writer) {
  std::lock_guard lock(m_mutex);
  m_writer = std::move(writer);
}

bool TelFunction::ReadFromPesk() { return false; }

std::string TelFunction::GetPrefix() const {
  std::lock_guard lock(m_mutex);
  return m_prefix;
}

bool TelFunction::IsConnected() const {
  std::lock_guard lock(m_mutex);
  return static_cast<bool>(m_client);
}

TelFunction::State TelFunction::GetState() const {
  std::lock_guard lock(m_mutex);
  return m_state;
}

void TelFunction::SetEnabled(bool enabled) {
  UpdateState([&](State& s) { s.enabled = enabled; });
}

void TelFunction::SetActive(bool active) {
  UpdateState([&](State& s) { s.active = active; });
}

void TelFunction::SetStatus(const std::string& status) {
  UpdateState([&](State& s) { s.status = status; });
}

void TelFunction::SetCommandSimulated(bool simulated) {
  UpdateState([&](State& s) { s.command_simulated = simulated; });
}

void TelFunction::SetMessage(const std::string& message) {
  // The text is made before the lock is taken; message and time then change under one lock, so no
  // reader sees a new message with an old time.
  std::string time = NowText();
  UpdateState([&](State& s) {
    s.message = message;
    s.message_time = std::move(time);
  });
}

std::string TelFunction::NowText() { return TimeText(std::chrono::system_clock::now()); }

std::string TelFunction::TimeText(std::chrono::system_clock::time_point time) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  constexpr std::int64_t kPerSecond = 1'000'000'000;
  std::int64_t seconds = ns / kPerSecond;
  std::int64_t fraction = ns % kPerSecond;
  // Division truncates toward zero. Half a second before 1970 gives seconds 0 and fraction
  // -500000000, corrected to -1 and 500000000: "1969-12-31T23:59:59.500000000".
  if (fraction < 0) {  // before 1970: the fraction counts up from the second below
    fraction += kPerSecond;
    --seconds;
  }
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  // std::tm holds whole seconds only, so the fraction is appended, padded with zeros: 5000 ns
  // becomes ".000005000".
  return fmt::format("{:%FT%T}.{:09d}", utc, fraction);
}

TelFunction::Connection TelFunction::GetConnection() const {
  std::lock_guard lock(m_mutex);
  // Both come from one lock, so a reconnection cannot pair the old client with the new prefix.
  return {m_client, m_prefix};
}

void TelFunction::RefreshStatusSample() {
  std::shared_ptr<PubSubInterface> pubSub;
  {
    std::lock_guard lock(m_mutex);
    pubSub = m_pubSub;
  }
  // Called on a local copy without the lock: the interface receives this object, and GetState from
  // there would lock the mutex a second time.
  if (pubSub && pubSub->IsSetup()) pubSub->UpdateStatusSample(*this);
}

}  // namespace vorn::app
