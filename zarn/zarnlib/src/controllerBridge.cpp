/*
 * Groups the helpers a bridge thread needs to exchange fixed-size records with a controller over
 * shared memory: start-up checks that log and throw, latency reporting, matrix loading, a
 * telemetry queue that drops instead of blocking, and the grid of cycle instants. A thread calls
 * Start once, waits for the deadline, calls FollowStep to see whether the clock was stepped, does
 * its work and then calls Advance. The grid's deadline and clock base belong together, and StartAt
 * sets both from one reading.
 */
#include "zarnlib/controllerBridge.hpp"

#include "skolt/logger.hpp"
#include "vorn/common/decadeCount.hpp"
#include "vorn/common/fileSystem.hpp"
#include "vorn/common/fits.hpp"
#include "zarnlib/zarnUtils.hpp"

#include <exception>
#include <stdexcept>

namespace vorn::zarn::bridge {

void LogAndThrow(const std::string& text) {
  VORN_LOG_ERROR("{}", text);
  throw std::runtime_error(text);
}

// A difference that overflows or is negative gives no value, so callers can't mistake it for a
// real latency. For example, input 1000 and answered 1500 give 500 ns, while the reverse gives
// nullopt.
std::optional<std::chrono::nanoseconds> Latency(std::int64_t answered, std::int64_t input) noexcept {
  std::int64_t latency = 0;
  if (__builtin_sub_overflow(answered, input, &latency) || latency < 0) return std::nullopt;
  return std::chrono::nanoseconds(latency);
}

// Reads and writes on the endpoint take a bare pointer, so the segment's own size decides how many
// bytes move. An unequal size must therefore stop the start-up before the first transfer.
void RequireSegment(const common::shmif::ShmBaseRT& endpoint, const std::string& topic, std::size_t recordSize,
                    const std::string& unit, const std::string& what) {
  if (endpoint.DataSize() != recordSize) {
    LogAndThrow(fmt::format("{}: shm_topic '{}' carries {}-byte records, the {} record has {} bytes", unit, topic,
                            endpoint.DataSize(), what, recordSize));
  }
  if (!endpoint.IsValid()) LogAndThrow(fmt::format("{}: the shared-memory endpoint of '{}' is not valid", unit, topic));
}

void RecordLatencyPoints(common::telegraf::TelemSender& sender, StatisticsDuration& latency, const std::string& group,
                         const std::string& unit, const std::array<const char*, 3>& fields) {
  double maxUs = 0.0, meanUs = 0.0, stddevUs = 0.0;
  latency.GetValues(maxUs, meanUs, stddevUs);
  // The statistics are in microseconds and the points in milliseconds: 250 becomes 0.25. The field
  // names must come in the order maximum, mean, standard deviation.
  sender.RecordPoint<double>(group, unit, fields[0], maxUs / 1000.0);
  sender.RecordPoint<double>(group, unit, fields[1], meanUs / 1000.0);
  sender.RecordPoint<double>(group, unit, fields[2], stddevUs / 1000.0);
}

std::vector<float> LoadFloatMatrix(const std::string& path, std::size_t naxis1, std::size_t naxis2,
                                   const std::string& what) {
  using common::Fits;
  try {
    const std::string found = common::FileSystem::FindFileOrThrow(path);
    const Fits::Handle handle = Fits::FitsFile(found);
    const auto [dims, bitpix] = Fits::ReadImgParams(handle);
    // The file's own axes size the buffer, so 3 by 4 gives 12 elements; without axes the product
    // would stay 1, hence the explicit 0. The expected axes go to the read call, and a failure in
    // any step here ends in the one error below.
    std::size_t elements = dims.empty() ? 0 : 1;
    for (const std::size_t d : dims) elements *= d;
    std::vector<float> matrix(elements);
    Fits::ReadImgPriv(handle, matrix.data(), matrix.size(), FLOAT_IMG, TFLOAT, Fits::Dimensions{naxis1, naxis2});
    return matrix;
  } catch (const std::exception& e) {
    LogAndThrow("ERR: Unable to load " + what + " FITS file: " + e.what());
  }
}

std::chrono::milliseconds ReadUpdateInterval(const juv::configng::PykConfigInstanceNode& node,
                                             const std::string& unit) {
  const std::string text = node["update_interval"].As<std::string>();
  const auto interval = ParseDurationText<std::chrono::milliseconds>(text);
  // The cycle grid divides by this period, so zero must not get through; a negative one is refused
  // as well.
  if (interval.count() < 1) {
    LogAndThrow(fmt::format("{}: update_interval '{}' gives a period of {} ms; it must be 1 ms or more", unit, text,
                            interval.count()));
  }
  return interval;
}

// ------------------------------------------------------------------------------- telemetry queue

TelemetryQueue::TelemetryQueue(const common::shmif::ShmIf& registry, const std::string& topic, std::size_t recordSize,
                               const std::string& unit)
    : m_writer(registry, topic, common::shmif::ShmRole::kCreator), m_unit(unit) {
  if (m_writer.MessageSize() != recordSize) {
    LogAndThrow(fmt::format("{}: telemetry queue '{}' carries {}-byte messages, its record has {} bytes", unit, topic,
                            m_writer.MessageSize(), recordSize));
  }
}

// False means the record was not queued, whether the queue did not take it or the write threw;
// both count as dropped. Only exceptions raise the error count, whose warnings are thinned by
// IsDecadeCount.
bool TelemetryQueue::Send(const void* record) noexcept {
  try {
    if (m_writer.TrySend(record)) {
      m_sent.fetch_add(1);
      return true;
    }
  } catch (const std::exception& e) {
    if (common::IsDecadeCount(++m_errors)) {
      VORN_LOG_WARN("{}: telemetry queue {} failed ({} times so far), the copy is dropped: {}", m_unit,
                    m_writer.Name(), m_errors, e.what());
    }
  }
  m_dropped.fetch_add(1);
  return false;
}

// ------------------------------------------------------------------------------------ cycle grid

void CycleGrid::StartAt(const hirlo::Reading& now) noexcept {
  // The deadline can be converted to monotonic time only with the base of the same reading, so the
  // two change together.
  m_base = now.base;
  m_deadline = CeilToNextInterval(now.now, m_interval, m_offset);
}

hirlo::Hirlo::time_point CycleGrid::Start() noexcept {
  StartAt(hirlo::Hirlo::Read());
  return m_deadline;
}

hirlo::Hirlo::duration CycleGrid::FollowStep() noexcept {
  const hirlo::Reading now = hirlo::Hirlo::Read();
  if (now.base == m_base) return hirlo::Hirlo::duration::zero();
  // Must be computed before StartAt overwrites the old base. An offset going from 1000 to 1500
  // gives a step of +500.
  const hirlo::Hirlo::duration step(now.base.offsetNs - m_base.offsetNs);
  StartAt(now);
  m_stepRestarts.fetch_add(1);
  return step;
}

// Turns the instant into monotonic time with the grid's stored base, so a clock step not yet
// followed does not alter the remaining time. The result is negative once the instant has passed.
std::chrono::nanoseconds CycleGrid::Left(const hirlo::Hirlo::time_point& t) const noexcept {
  return std::chrono::nanoseconds(hirlo::Hirlo::MonotonicAt(t, m_base) -
                                  std::chrono::steady_clock::now().time_since_epoch().count());
}

std::uint64_t CycleGrid::Advance(std::chrono::nanoseconds steadyNow) {
  const hirlo::Reading reading = hirlo::Hirlo::Read();
  const hirlo::Hirlo::duration interval = m_interval;
  m_deadline += interval;
  // The clock stepped: how far the instant lies from the time says nothing of a stall; the wait for
  // it ends when it was meant to, and FollowStep starts the grid afresh then.
  if (reading.base != m_base) return 0;
  const hirlo::Hirlo::time_point& now = reading.now;
  // Less than one interval behind the new deadline is tolerated: the next wait ends at once and
  // the cycle catches up without skipping.
  if (now < m_deadline + interval) {
    if (!m_stalls.Active()) return 0;
    if (const auto r = m_stalls.Cleared(steadyNow); r.line == common::RepeatingCondition::Line::kEnded) {
      VORN_LOG_INFO("{}: cycles end within their interval again (stalls: {})", m_unit, common::EndNote(r));
    }
    return 0;
  }
  // A stall: every instant up to now has passed; resume on the first one ahead.
  const auto passed = static_cast<std::uint64_t>((now - m_deadline) / interval) + 1;
  // With a 10 ms interval, an old deadline of 100 and a time of 135, the deadline is 110 by now.
  // The instants 110, 120 and 130 have passed, so passed is 3 and the grid resumes at 140. The
  // added 1 keeps the new deadline strictly ahead even when the time falls exactly on an instant.
  m_deadline += interval * static_cast<std::int64_t>(passed);
  const std::uint64_t total = m_skipped.fetch_add(passed) + passed;
  // The separate load and store keep a true maximum as long as a single thread advances the grid.
  if (passed > m_longestSkip.load(std::memory_order_relaxed)) m_longestSkip.store(passed, std::memory_order_relaxed);
  if (const auto r = m_stalls.Seen(steadyNow); r.line != common::RepeatingCondition::Line::kNone) {
    VORN_LOG_WARN("{}: a cycle ended more than one interval late; skipped {} cycle instants, resuming at {} ({} "
                  "stalls, {} instants skipped so far){}",
                  m_unit, passed, GetTaiTimeString(m_deadline), m_stalls.Total(), total, common::RepeatNote(r));
  }
  return passed;
}

}  // namespace vorn::zarn::bridge
