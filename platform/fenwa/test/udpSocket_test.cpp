// The UDP receive socket's waiting: a receive that waits sleeps in the kernel, or, with `poll`,
// polls the socket without ever sleeping; both end at their time-out and take a datagram that comes
// during the wait.
#include "fenwaTestUtil.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "vorn/testing/stallWitness.hpp"

namespace vorn_udpSocket_test {
namespace {

using namespace fenwa_test;

// Voluntary context switches of the calling thread so far: each sleep counts one.
long OwnSleeps() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_nvcsw;
}

// Runs `receive` (which returns the sleeps it counted) until it counts none, at most three times: a
// polling receive never sleeps of its own, but the kernel may put any thread to sleep in a page fault
// while another thread of the process maps or unmaps memory (the sanitizers' allocators do), or while
// it reclaims memory. A receive that sleeps by design sleeps in every attempt. Returns the last count.
long SleepsOfAPollingReceive(const char* what, const std::function<long()>& receive) {
  long sleeps = 0;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    sleeps = receive();
    if (sleeps == 0) break;
    if (attempt < 3) {
      vorn::testing::NoteHostStalled(
          fmt::format("made_again_{}", attempt),
          fmt::format("attempt {}: the polling receive ({}) slept {} time(s), which a page fault beside another "
                      "thread's mapping can cause; made again",
                      attempt, what, sleeps));
    }
  }
  return sleeps;
}

TEST(UdpRxSocket, APollingReceiveNeverSleepsAndEndsAtItsTimeOutLikeASleepingOne) {
  for (const bool poll : {false, true}) {
    SCOPED_TRACE(poll ? "polling" : "sleeping");
    UdpRxSocket::Config config = RxConfig();
    config.poll = poll;
    UdpRxSocket rx(config, nullptr);
    UdpTxSocket tx(TxConfig(rx.LocalPort()), nullptr);
    std::span<const std::byte> datagram;

    // A silent socket: the receive ends at its time-out, not before.
    const auto silent = [&] {
      const long before = OwnSleeps();
      const auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(rx.Receive(datagram, 30ms), std::errc::timed_out);
      EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
      return OwnSleeps() - before;
    };
    if (poll) {
      EXPECT_EQ(SleepsOfAPollingReceive("a silent socket", silent), 0) << "the polling receive slept";
    } else {
      EXPECT_GE(silent(), 1) << "the sleeping receive did not sleep: the count does not see sleeps";
    }

    // A datagram sent once the receive is about to wait is taken. The sender's thread has started
    // before the count begins and ends after it, so that neither its start nor its end (the memory
    // they map and unmap) falls within the receive.
    const auto bytes = Pattern(100, 7);
    const auto sent = [&] {
      std::atomic<bool> ready{false}, waiting{false}, counted{false};
      std::thread sender([&] {
        ready = true;
        while (!waiting.load()) std::this_thread::yield();
        ::iovec v{const_cast<std::byte*>(bytes.data()), bytes.size()};
        (void)tx.Send({&v, 1});
        while (!counted.load()) std::this_thread::yield();
      });
      while (!ready.load()) std::this_thread::yield();
      const long before = OwnSleeps();
      waiting = true;
      const std::error_code e = rx.Receive(datagram, 5s);
      const long sleeps = OwnSleeps() - before;
      counted = true;
      sender.join();
      EXPECT_FALSE(e) << e.message();
      EXPECT_TRUE(!e && std::equal(datagram.begin(), datagram.end(), bytes.begin(), bytes.end()));
      return sleeps;
    };
    if (poll) {
      EXPECT_EQ(SleepsOfAPollingReceive("a datagram sent during the wait", sent), 0) << "the polling receive slept";
    } else {
      sent();
    }
  }
}

}  // namespace
}  // namespace vorn_udpSocket_test
