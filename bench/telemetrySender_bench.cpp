// Cost of recording one telemetry line on an output thread, which must never wait:
// - building the line alone (string stream, 16 significant digits);
// - RecordPoint into the shared-memory line queue, drained by this thread after every line (the
//   receive is part of each iteration), next to the raw 256-byte queue send + receive that bounds
//   the transport part;
// - RecordPoint into a full queue (the line is built, then dropped without waiting);
// - RecordPoint over UDP to a socket on 127.0.0.1 that this thread drains after every line, next
//   to a raw datagram send + receive of the same size.
#include "telegraf/telemSender.hpp"
#include "telegraf/udpTelemSender.hpp"

#include "shmif/shmBoost.hpp"
#include "shmif/shmIf.hpp"
#include "skolt/logger.hpp"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <string>

using namespace vorn::common::shmif;
using namespace vorn::common::telegraf;
using namespace std::chrono_literals;

namespace {

const std::string kTagKey = "stream";
const std::string kTagValue = "fs";
const std::string kField = "in_out_latency_max_ms";

class BuildOnly : public TelemSender {
 public:
  BuildOnly() { StoreSetupTexts("rtc_performance", "field_stabilization", ""); }
  bool IsReady() override { return true; }
  void SendMeasuregram(const std::string&) override {}
};

void BM_BuildLineProtocol(benchmark::State& state) {
  BuildOnly sender;
  std::string line;
  double v = 0.123456789;
  for (auto _ : state) {
    sender.BuildLineProtocol<double>(line, kTagKey, kTagValue, kField, v += 0.001);
    benchmark::DoNotOptimize(line.data());
  }
}
BENCHMARK(BM_BuildLineProtocol);

void BM_RawQueueSendReceive(benchmark::State& state) {
  ShmIf registry;
  ShmReaderBoost reader(registry, "vorn_telemetry_queue");
  ShmWriterBoost writer(registry, "vorn_telemetry_queue");
  std::array<char, 256> out{}, in{};
  for (auto _ : state) {
    if (!writer.TrySend(out.data()) || !reader.TimedReceive(in.data(), 0us)) state.SkipWithError("queue");
  }
}
BENCHMARK(BM_RawQueueSendReceive);

void BM_ShmRecordPoint(benchmark::State& state) {
  ShmIf registry;
  ShmReaderBoost reader(registry, "vorn_telemetry_queue");
  SHMTelemSender sender;
  sender.Setup("rtc_performance", "field_stabilization", "");
  std::array<char, 256> in{};
  double v = 0.123456789;
  for (auto _ : state) {
    sender.RecordPoint<double>(kTagKey, kTagValue, kField, v += 0.001);
    if (!reader.TimedReceive(in.data(), 0us)) state.SkipWithError("line not queued");
  }
}
BENCHMARK(BM_ShmRecordPoint);

void BM_ShmRecordPointQueueFull(benchmark::State& state) {
  ShmIf registry;
  ShmReaderBoost reader(registry, "vorn_telemetry_queue");
  SHMTelemSender sender;
  sender.Setup("rtc_performance", "field_stabilization", "");
  for (int i = 0; i < 100; ++i) sender.RecordPoint<double>(kTagKey, kTagValue, kField, 1.0);
  double v = 0.123456789;
  for (auto _ : state) sender.RecordPoint<double>(kTagKey, kTagValue, kField, v += 0.001);
  state.counters["dropped"] = static_cast<double>(sender.LinesDropped());
  // The queue outlives this case: leave it empty for the next.
  std::array<char, 256> in{};
  while (reader.TimedReceive(in.data(), 0us)) {
  }
}
BENCHMARK(BM_ShmRecordPointQueueFull);

// A socket on 127.0.0.1 below port 32768 (the sender's port is a signed 16-bit value).
struct Agent {
  Agent() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    for (std::uint16_t p = 20000 + static_cast<std::uint16_t>(getpid() % 10000); port == 0 && p < 32000; ++p) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(p);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) port = p;
    }
  }
  ~Agent() { ::close(fd); }
  bool Drain() {
    char buffer[512];
    return ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT) > 0;
  }
  int fd = -1;
  std::uint16_t port = 0;
};

void BM_RawUdpSendReceive(benchmark::State& state) {
  Agent agent;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(agent.port);
  const std::string line = "/juv/cs/vorn(field_stabilization),stream=fs in_out_latency_max_ms=0.1234567890123457\n";
  for (auto _ : state) {
    ::sendto(fd, line.data(), line.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    if (!agent.Drain()) state.SkipWithError("datagram lost");
  }
  ::close(fd);
}
BENCHMARK(BM_RawUdpSendReceive);

void BM_UdpRecordPoint(benchmark::State& state) {
  Agent agent;
  UDPTelemSender sender;
  sender.Setup("127.0.0.1", agent.port, "rtc_performance", "field_stabilization", "");
  double v = 0.123456789;
  for (auto _ : state) {
    sender.RecordPoint<double>(kTagKey, kTagValue, kField, v += 0.001);
    if (!agent.Drain()) state.SkipWithError("datagram lost");
  }
}
BENCHMARK(BM_UdpRecordPoint);

}  // namespace

int main(int argc, char** argv) {
  // Queue names of this run: prefix "vbench<pid>_"; the queues are removed at the end, as the owner
  // of a topic set does.
  const std::string prefix = "vbench" + std::to_string(getpid()) + "_";
  ShmIf::Setup(prefix);
  // The full-queue run drops on purpose: keep its WARN lines out of the figures.
  vorn::common::GetLogger().setLogLevel(log4cplus::ERROR_LOG_LEVEL);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ShmIf::RemoveQueues(prefix);
  ShmIf::Teardown();
  return 0;
}
