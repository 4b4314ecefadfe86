// Publish -> receive latency of a "VORN_PERF" sample (VornPerformanceTel) between two processes over
// the DDS binding on loopback unicast, beside a bare UDP datagram between two processes measured in
// the same run. Both are ping-pongs with an echoing peer process (wyv-dds-peer echo, or a forked
// UDP echo); the one-way figure is half the round trip, timed message by message over kRounds
// rounds after kWarmUp; p50 and p99 in us. The subscriber waits blocking (not spinning).
#include "jsonOut.hpp"

#include "vornTopics/vornTopics.hpp"

#include "gzo/defaults.hpp"
#include "vorn/testing/testSupport.hpp"
#include "wyv/dds/ddsWyv.hpp"
#include "wyv/ps/publisher.hpp"
#include "wyv/ps/subscriber.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

using namespace std::chrono_literals;
constexpr int kWarmUp = 200;
constexpr int kRounds = 3000;

struct Figures {
  double p50;
  double p99;
};

Figures OneWay(const std::function<void(int)>& roundTrip) {
  for (int i = 0; i < kWarmUp; ++i) roundTrip(i);
  std::vector<double> us;
  for (int i = 0; i < kRounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    roundTrip(kWarmUp + i);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / 2);
  }
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

void Fail(const char* what) {
  std::fprintf(stderr, "bench_dds_latency: %s\n", what);
  std::exit(1);
}

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A bare UDP ping-pong with a forked echo process (before any DDS thread exists in this one).
Figures UdpBaseline() {
  const int echoPort = vorn::testing::FreeUdpPort();
  vorn::testing::ChildProcess echo([&] {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    auto a = Loopback(echoPort);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 1;
    char buffer[64];
    while (true) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n > 0) ::sendto(fd, buffer, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  });
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  auto self = Loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self);
  timeval tv{0, 100'000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto to = Loopback(echoPort);
  char message[40] = {};  // the size of the DDS sample's payload
  auto roundTrip = [&](int i) {
    std::memcpy(message, &i, sizeof i);
    while (true) {
      ::sendto(fd, message, sizeof message, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      char reply[64];
      if (::recv(fd, reply, sizeof reply, 0) == sizeof message) return;  // a lost datagram is sent again
    }
  };
  const Figures f = OneWay(roundTrip);
  echo.Kill(SIGKILL);
  ::close(fd);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  vorn::bench::JsonOut out(argc, argv);  // --benchmark_out=FILE: the two rows as JSON
  const Figures udp = UdpBaseline();

  const std::string prefix = vorn::testing::UniquePrefix();
  const std::string ping = "dds.ps:///" + prefix + "PING";
  const std::string pong = "dds.ps:///" + prefix + "PONG";
  vorn::testing::ChildProcess peer([&] {
    ::execl(WYV_DDS_PEER, WYV_DDS_PEER, "echo", ping.c_str(), pong.c_str(), "120", static_cast<char*>(nullptr));
    return 3;
  });
  auto properties = gzo::defaults::GetDefaultWyvPropertiesForDds("bench_dds_latency", "", "", "");
  properties["dds.config"] = juv::wyv::dds::LoopbackUnicastConfig();
  auto binding = juv::wyv::loadWyv("dds", properties);
  auto& factory = juv::wyv::PykFactory::getInstance();
  factory.registerWyv("dds", binding);
  auto subscriber = factory.getSubscriber<vornif::VornPerformanceTel>(pong, juv::wyv::ps::qos::QoS::DEFAULT, {});
  auto publisher = factory.getPublisher<vornif::VornPerformanceTel>(ping, juv::wyv::ps::qos::QoS::DEFAULT, {});
  vornif::VornPerformanceTel sample;
  sample.valid = true;
  // Wait until the peer answers (discovery), bounded.
  const auto end = std::chrono::steady_clock::now() + 10s;
  bool answered = false;
  while (!answered && std::chrono::steady_clock::now() < end) {
    publisher->publish(sample, 1000);
    answered = !subscriber->read(50).empty();
  }
  if (!answered) Fail("the echo peer did not answer within 10 s");
  while (!subscriber->read(50).empty()) {
  }
  const Figures dds = OneWay([&](int i) {
    sample.centering_err_x = static_cast<float>(i);
    publisher->publish(sample, 1000);
    while (true) {
      auto got = subscriber->read(1000);
      if (got.empty()) Fail("no echo within 1 s");
      if (got.back()->centering_err_x == static_cast<float>(i)) return;
    }
  });
  peer.Kill(SIGKILL);

  std::printf("One-way latency between two processes on loopback, %d round trips each (p50, p99)\n", kRounds);
  std::printf("%-44s p50 %8.2f us  p99 %8.2f us\n", "bare UDP datagram (40 B)", udp.p50, udp.p99);
  std::printf("%-44s p50 %8.2f us  p99 %8.2f us   (x%.2f / x%.2f of the bare datagram)\n",
              "DDS publish -> receive, VornPerformanceTel", dds.p50, dds.p99, dds.p50 / udp.p50, dds.p99 / udp.p99);
  out.Add("bare_udp_one_way", {{"p50_us", udp.p50}, {"p99_us", udp.p99}});
  out.Add("dds_publish_to_receive", {{"p50_us", dds.p50}, {"p99_us", dds.p99}});
  return out.Write() ? 0 : 1;
}
