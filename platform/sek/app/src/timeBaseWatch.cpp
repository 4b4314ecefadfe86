#include "sek/timeBaseWatch.hpp"

#include "hirlo/hirlo.hpp"
#include "skolt/logger.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <exception>

namespace sek {

namespace {

double Seconds(std::int64_t ns) { return static_cast<double>(ns) * 1e-9; }

std::string StepText(const hirlo::TimeStep& step) {
  return fmt::format("The TAI clock stepped by {:+.6f} s (found at {}): TAI - UTC {} s before, {} s after; TAI - "
                     "CLOCK_MONOTONIC {:.6f} s before, {:.6f} s after; waits for an instant end when they were meant "
                     "to, and the outputs' grids start afresh from the new time",
                     Seconds(step.Size().count()), hirlo::ToString(step.at), step.taiMinusUtcBefore,
                     step.taiMinusUtcAfter, Seconds(step.before.offsetNs), Seconds(step.after.offsetNs));
}

}  // namespace

TimeBaseWatch::TimeBaseWatch(log4cplus::Logger logger, Options options)
    : m_logger(std::move(logger)),
      m_options(options),
      m_tableLook(std::chrono::steady_clock::now()),
      m_stepping(vorn::common::RepeatingCondition::kDefaultInterval, options.quiet) {
  hirlo::Hirlo::now();
  m_seen = hirlo::Hirlo::StepCount();  // the steps from here on; those before had no watch
  const hirlo::Hirlo::Account account = hirlo::Hirlo::DescribeTimeBase();
  VORN_LOG_AT(m_logger, log4cplus::INFO_LOG_LEVEL, "{}", account.line);
  for (const std::string& warning : account.warnings) VORN_LOG_AT(m_logger, log4cplus::WARN_LOG_LEVEL, "{}", warning);
  if (!m_options.thread) return;
  m_thread = std::thread([this] {
    ::pthread_setname_np(::pthread_self(), "time-base");
    Run();
  });
}

TimeBaseWatch::~TimeBaseWatch() {
  {
    std::lock_guard lock(m_mutex);
    m_stop = true;
  }
  m_wake.notify_all();
  if (m_thread.joinable()) m_thread.join();
}

void TimeBaseWatch::Run() {
  std::unique_lock lock(m_mutex);
  while (!m_wake.wait_for(lock, m_options.period, [this] { return m_stop; })) {
    lock.unlock();
    try {
      Look();
    } catch (const std::exception& e) {
      // A line that could not be written, a table that could not be read: the next look tries again.
      VORN_LOG_AT(m_logger, log4cplus::ERROR_LOG_LEVEL, "Time-base watch: {}", e.what());
    }
    lock.lock();
  }
}

void TimeBaseWatch::Look(bool table) {
  std::lock_guard lock(m_mutex);
  using Line = vorn::common::RepeatingCondition::Line;
  hirlo::Hirlo::now();  // a step is found by a reading of the clock: at the latest by this one
  const auto now = std::chrono::steady_clock::now();
  if (table || now - m_tableLook >= m_options.tablePeriod) {
    m_tableLook = now;
    hirlo::LeapTableInfo loaded;
    if (hirlo::Hirlo::ReloadLeapTable(loaded)) {
      VORN_LOG_AT(m_logger, log4cplus::INFO_LOG_LEVEL, "Leap-second table read again: {}", loaded.Describe());
      if (!loaded.warning.empty()) VORN_LOG_AT(m_logger, log4cplus::WARN_LOG_LEVEL, "{}", loaded.warning);
      hirlo::Hirlo::now();  // a TAI - UTC that changed with it is a step: found now, reported below
    }
  }
  const std::vector<hirlo::TimeStep> steps = hirlo::Hirlo::StepsAfter(m_seen);
  for (const hirlo::TimeStep& step : steps) {
    m_seen = step.number;
    ++m_steps;
    if (const auto r = m_stepping.Seen(); r.line != Line::kNone) {
      VORN_LOG_AT(m_logger, log4cplus::WARN_LOG_LEVEL, "{}{}", StepText(step), vorn::common::RepeatNote(r));
    }
  }
  if (!steps.empty()) {
    // Steps beyond those kept (more than kKeptSteps between two looks) are counted as seen too.
    m_seen = std::max(m_seen, hirlo::Hirlo::StepCount());
    return;
  }
  if (const auto r = m_stepping.Cleared(); r.line == Line::kEnded) {
    VORN_LOG_AT(m_logger, log4cplus::INFO_LOG_LEVEL, "The TAI clock runs without steps again (steps: {})",
                vorn::common::EndNote(r));
  }
}

std::uint64_t TimeBaseWatch::StepsSeen() const {
  std::lock_guard lock(m_mutex);
  return m_steps;
}

}  // namespace sek
