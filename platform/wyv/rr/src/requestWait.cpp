/*
 * Tells whether a request whose turn has come may still have a caller waiting for its reply, and
 * how much of that wait is left. The wait is bounded by a timeout counted from an arrival known
 * only as a span, by a deadline on the hirlo clock, or not at all. Refusal answers with a text,
 * empty when the request may run; Left answers with a duration, no value meaning no bound.
 * ServingRequest makes one wait current for its thread and scope, and CurrentRequestWait reads it
 * back.
 */
#include "wyv/rr/requestWait.hpp"

#include "hirlo/hirlo.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace juv::wyv::rr {

namespace {

using std::chrono::milliseconds;

// How far `now` is past `deadline` (now > deadline), in whole milliseconds: the difference of any two
// int64 values fits an unsigned one, taken modulo 2^64.
std::uint64_t PastMs(std::int64_t now, std::int64_t deadline) {
  // Rounded down: 1,999,999 ns past gives 1, and less than a millisecond gives 0.
  return (static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(deadline)) / 1'000'000;
}

const RequestWait kUnbounded{};
thread_local const RequestWait* t_serving = nullptr;

}  // namespace

RequestWait::RequestWait(std::string label, Arrival arrived, milliseconds timeout)
    : m_kind(Kind::kTimeout), m_label(std::move(label)), m_arrived(arrived), m_timeout(timeout) {}

RequestWait RequestWait::Until(std::string label, std::int64_t taiDeadline) {
  RequestWait wait;
  wait.m_kind = Kind::kDeadline;
  wait.m_label = std::move(label);
  wait.m_deadline = taiDeadline;
  return wait;
}


std::string RequestWait::Refusal(Clock::time_point now) const {
  if (m_kind == Kind::kTimeout) {
    // Judged from its arrival here, whatever the caller's clock says.
    const auto least = std::chrono::duration_cast<milliseconds>(now - m_arrived.latest).count();
    const auto most = std::chrono::duration_cast<milliseconds>(now - m_arrived.earliest).count();
    const auto waits = m_timeout.count();
    // Even the shortest possible wait is too long. With 100 ms allowed, an arrival 120 to 150 ms
    // ago ends here, one 80 to 150 ms ago below.
    if (least > waits) {
      return fmt::format("{} not carried out: its turn came {} ms after it reached this host, past the {} ms its "
                         "caller waits for the reply (its caller no longer waits for the reply)",
                         Label(), most > least ? fmt::format("{} to {}", least, most) : std::to_string(least), waits);
    }
    if (most > waits) {
      return fmt::format("{} not carried out: its turn came {} to {} ms after it reached this host, and its caller "
                         "waits {} ms for the reply (its bytes waited unread with later ones, so when it came is not "
                         "known more closely: its caller may no longer wait for the reply)",
                         Label(), least, most, waits);
    }
    return {};
  }
  if (m_kind == Kind::kDeadline) {
    // An older caller's: its own clock's instant, judged on this host's.
    const std::int64_t tai = hirlo::Hirlo::now().time_since_epoch().count();
    if (tai > m_deadline) {
      return fmt::format("{} not carried out: its turn came {} ms after its deadline, {} (its caller no longer waits "
                         "for the reply)",
                         Label(), PastMs(tai, m_deadline),
                         hirlo::ToString(hirlo::Hirlo::time_point(hirlo::Hirlo::duration(m_deadline))));
    }
  }
  return {};
}

std::optional<milliseconds> RequestWait::Left(Clock::time_point now) const {
  if (m_kind == Kind::kTimeout) {
    // Rounded up from the earliest arrival, so the time left is never overstated: 99.2 ms waited
    // of 100 leaves 0, though Refusal still lets the request run.
    const auto waited = std::chrono::ceil<milliseconds>(now - m_arrived.earliest);
    return std::max(milliseconds(0), m_timeout - waited);
  }
  if (m_kind == Kind::kDeadline) {
    const std::int64_t tai = hirlo::Hirlo::now().time_since_epoch().count();
    // Without this return the unsigned difference below would wrap to a huge time left.
    if (tai >= m_deadline) return milliseconds(0);
    // Whole milliseconds, rounded down; a deadline beyond what milliseconds hold is no bound.
    const auto ns = static_cast<std::uint64_t>(m_deadline) - static_cast<std::uint64_t>(tai);
    return milliseconds(static_cast<milliseconds::rep>(ns / 1'000'000));
  }
  return std::nullopt;
}

const RequestWait& CurrentRequestWait() noexcept { return t_serving != nullptr ? *t_serving : kUnbounded; }

// Keeps the address, not a copy: `wait` must outlive this object. Nested scopes must end in
// reverse order, on the thread that began them, for the outer wait to be current again.
ServingRequest::ServingRequest(const RequestWait& wait) noexcept : m_before(t_serving) { t_serving = &wait; }
ServingRequest::~ServingRequest() { t_serving = m_before; }

}  // namespace juv::wyv::rr
