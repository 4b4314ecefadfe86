// Gives back to the system the memory a request/reply server's allocator kept of a burst.
//
// Many small buffers freed by several threads stay with the process after a burst of clients (the
// allocator keeps them for later), also in a process whose memory is locked. After a burst (what the
// server held fell by kBurstBytes from its peak, or its connections by kBurstConnections), the
// allocator is asked to give back what it freed (malloc_trim), at most once per kPause; the peaks
// start again from there.
//
// Threads: the I/O thread.
#pragma once

#include <chrono>
#include <cstddef>

namespace juv::wyv::rr::detail {

class BurstRelease {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kBurstBytes = 8 << 20;
  static constexpr std::size_t kBurstConnections = 128;
  static constexpr std::chrono::milliseconds kPause{1000};

  // The connections open now (after one more was taken).
  void Connected(std::size_t connections) noexcept;
  // Looks at what the server holds now; gives back what was freed after a burst.
  void Look(std::size_t held, std::size_t connections, Clock::time_point now);

 private:
  std::size_t m_peakHeld = 0;
  std::size_t m_peakConnections = 0;
  Clock::time_point m_last;
};

}  // namespace juv::wyv::rr::detail
