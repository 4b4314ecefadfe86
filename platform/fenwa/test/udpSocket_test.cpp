// The UDP receive socket's waiting: a receive that waits sleeps in the kernel, or, with `poll`,
// polls the socket without ever sleeping; both end at their time-out and take a datagram that comes
// during the wait.
#include "fenwaTestUtil.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace vorn_udpSocket_test {
namespace {

using namespace fenwa_test;

// Voluntary context switches of the calling thread so far: each sleep counts one.
long OwnSleeps() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_nvcsw;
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
    long before = OwnSleeps();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(rx.Receive(datagram, 30ms), std::errc::timed_out);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
    if (poll) {
      EXPECT_EQ(OwnSleeps() - before, 0) << "the polling receive slept";
    } else {
      EXPECT_GE(OwnSleeps() - before, 1) << "the sleeping receive did not sleep: the count does not see sleeps";
    }

    // A datagram sent once the receive is about to wait is taken.
    const auto bytes = Pattern(100, 7);
    std::atomic<bool> waiting{false};
    std::thread sender([&] {
      while (!waiting.load()) std::this_thread::yield();
      ::iovec v{const_cast<std::byte*>(bytes.data()), bytes.size()};
      (void)tx.Send({&v, 1});
    });
    before = OwnSleeps();
    waiting = true;
    const std::error_code e = rx.Receive(datagram, 5s);
    const long sleeps = OwnSleeps() - before;
    sender.join();
    ASSERT_FALSE(e) << e.message();
    EXPECT_TRUE(std::equal(datagram.begin(), datagram.end(), bytes.begin(), bytes.end()));
    if (poll) {
      EXPECT_EQ(sleeps, 0) << "the polling receive slept";
    }
  }
}

}  // namespace
}  // namespace vorn_udpSocket_test
