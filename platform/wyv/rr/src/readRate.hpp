// The rate at which a peer reads what a connection owes it, judged by the progress its TCP makes
// (the bytes its socket no longer holds, as the peer acknowledged them), and how long what is owed
// would take to drain at that rate.
//
// Time counts only while something is owed (the connection has output queued): a link that was
// idle for minutes and then reads a reply at full speed is measured on that reply, not on the
// minutes. Its progress comes in steps (the kernel lets the peer's TCP take more as the peer's
// window opens: on loopback, a step of about 95 KB every quarter second at 400 KB/s), so the rate
// is taken from one step to another, over kWindow of owed time at least when it has steps that
// far back, never over the time since the last step:
//   - a peer whose last step is longer ago than kStalled, and than twice its usual gap between
//     steps, stands still (a peer that never read stands still once it owed for kStalled);
//   - any other drains what it is owed in that bytes' share of its rate;
//   - a peer that has not stood still for kStalled and made no step yet is not judged, and one owed
//     something for less than kWindow in all may not give way for its rate: a rate over a few tens
//     of milliseconds says nothing of how it reads (a reader held up 63 ms at the start of a reply
//     of 900 KB, by a host that kept its thread from running, took 4 KB meanwhile and was judged to
//     need 12 s for the rest, which it reads in 70 ms), as a hold shorter than kStalled does not
//     make it stand still.
// Queues are ranked by that drain time (Drain::Before): those standing still first (the one
// standing longest first), then the slowest to drain. A queue may give way when it stands still,
// or would not drain within kDrainGrace once it has been owed for kWindow.
//
// Threads: none of its own; its owner (Link, under the hub's mutex) notes and asks. Hot path: Note
// and Draining take no lock and never allocate; Draining looks at kPoints steps at most.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace juv::wyv::rr::detail {

class ReadRate {
 public:
  using Clock = std::chrono::steady_clock;

  // The span of owed time, from step to step, a rate is measured over.
  static constexpr std::chrono::milliseconds kWindow{1000};
  // Owed time without a step after which a peer stands still (or twice its usual gap, when longer).
  static constexpr std::chrono::milliseconds kStalled{1000};
  // A queue that drains within this long at its peer's rate never gives way.
  static constexpr std::chrono::milliseconds kDrainGrace{3000};

  // At `now`, its peer has taken `taken` bytes in all (what the connection sent it, less what its
  // socket still holds); from now on, something is owed to it (`owing`) or not.
  void Note(Clock::time_point now, std::uint64_t taken, bool owing) noexcept;

  // How what is owed drains.
  struct Drain {
    Clock::duration stalled{0};    // how long it has stood still; zero: it reads, or is not judged yet
    Clock::duration drainTime{0};  // while it reads: what is owed, at its rate
    Clock::duration owed{0};       // how long something has been owed to it in all
    // It may give way: it stands still, or would not drain within kDrainGrace once it has been owed
    // for kWindow.
    bool MayGiveWay() const noexcept {
      return stalled > Clock::duration::zero() || (drainTime > kDrainGrace && owed >= kWindow);
    }
    // It gives way before `other`: the one standing still longest, then the slowest to drain.
    bool Before(const Drain& other) const noexcept {
      return stalled != other.stalled ? stalled > other.stalled : drainTime > other.drainTime;
    }
  };
  // How `owed` bytes drain, as of `now`.
  Drain Draining(std::size_t owed, Clock::time_point now) const noexcept;

 private:
  // A step: the owed time and the bytes taken while owed, both counted from the first note.
  struct Point {
    Clock::duration owed{0};
    std::uint64_t bytes = 0;
  };
  static constexpr std::size_t kPoints = 32;
  // Steps closer than this (of owed time) make one point: kPoints of them span kWindow and more.
  static constexpr std::chrono::milliseconds kStep{50};

  const Point& Newest(std::size_t back) const noexcept { return m_points[(m_next + kPoints - 1 - back) % kPoints]; }

  std::array<Point, kPoints> m_points{};  // a ring, the newest at m_next - 1
  std::size_t m_next = 0;
  std::size_t m_count = 0;
  Clock::duration m_owed{0};   // owed time up to m_last
  std::uint64_t m_bytes = 0;   // bytes taken while owed, up to m_last
  std::uint64_t m_taken = 0;   // `taken` at m_last
  Clock::time_point m_last{};
  bool m_owing = false;        // something was owed since m_last
};

}  // namespace juv::wyv::rr::detail
