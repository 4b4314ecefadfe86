// The service's paths, each beside the bare operation that bounds it in the same run:
// - the simulated-centroid source as a library thread asks it every cycle (four centroid errors
//   and four slope sets of 1089 slopes, as the wavefront-sensor inputs take them): the copy of the
//   sample that the subscriber's reader thread made ready, beside a bare copy of the same eight
//   records; and with one sample published each time, the wait until the reader thread has checked
//   it and made it ready, beside the binding's own take of such a sample (Cyclone's deserialisation
//   of 4356 elements dominates both);
// - one publisher cycle (three records and 20 stream records into shared memory, read by this
//   process, the heartbeat into a SQLite file), beside a bare copy of the same records out of the
//   monitor;
// - a ZarnCmds command through the chart over loopback TCP to a zarn child process
//   (GetControlMode), beside StdCmds GetStatus, which the framework answers without an action.
#include "zarn/activityPublish.hpp"
#include "zarn/centroidSimSubscriber.hpp"
#include "zarn/dataContext.hpp"

#include "inProcessSupport.hpp"
#include "percentiles.hpp"

#include "gzo/defaults.hpp"
#include "sek/smAdapter.hpp"
#include "shmif/shmBoost.hpp"
#include "shmif/shmRt.hpp"
#include "stdif/stdCmds.hpp"
#include "vorn/testing/program.hpp"
#include "vorn/testing/testSupport.hpp"
#include "wyv/dds/ddsWyv.hpp"
#include "wyv/ps/publisher.hpp"
#include "wyv/rr/qos.hpp"
#include "zarnif/zarnCmds.hpp"
#include "zarnlib/runtimeMonitor.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

namespace {

using Clock = std::chrono::steady_clock;
using vorn::defs::CentroidError;
using vorn::defs::WfsTopic;

void Report(benchmark::State& state, const std::vector<double>& us) {
  const auto p = vorn::bench::Of(us);
  state.counters["p50_us"] = p.p50;
  state.counters["p99_us"] = p.p99;
}

// The eight records the field-stabilization input hands the source, its slope sets at capacity.
struct Records {
  Records() {
    for (auto& topic : wfs) topic.slopes.resize(vorn::defs::kMaxWfsSlopes);
  }
  CentroidError errors[4]{};
  WfsTopic wfs[4]{};
};

vorntypes::SimCentErrors Sample(float v) {
  vorntypes::SimCentErrors s;
  const vorntypes::CentError e{v, v, v};
  for (auto* seq : {&s.cent_err_gp1, &s.cent_err_gp2, &s.cent_err_gp3, &s.cent_err_pds}) seq->assign(1, e);
  for (auto* seq : {&s.wfs_gp1, &s.wfs_gp2, &s.wfs_gp3, &s.wfs_pds}) seq->assign(vorn::defs::kMaxWfsSlopes, e);
  return s;
}

// A started subscriber on a topic of its own, with a publisher on the binding it registered, and
// one sample taken (so that the kept slope sets are full).
struct Simulator {
  Simulator() : uri("dds.ps:///" + vorn::testing::UniquePrefix() + "SIM_CENT_ERR") {
    subscriber = std::make_shared<zarn::CentroidSimSubscriber>(uri);
    subscriber->GetProperties()["dds.config"] = juv::wyv::dds::LoopbackUnicastConfig();
    subscriber->StartSim();
    publisher = juv::wyv::PykFactory::getInstance().getPublisher<vorntypes::SimCentErrors>(
        uri, juv::wyv::ps::qos::QoS::DEFAULT, {});
    ready = vorn::testing::WaitFor(
        [&] {
          publisher->publish(Sample(1.0f), 1000);
          return Take() && out.errors[0].slope.x == 1.0;
        },
        std::chrono::seconds(10));
  }
  bool Take() {
    return subscriber->GetSimCentroids(out.errors[0], out.errors[1], out.errors[2], out.errors[3], out.wfs[0],
                                       out.wfs[1], out.wfs[2], out.wfs[3]);
  }
  std::string uri;
  std::shared_ptr<zarn::CentroidSimSubscriber> subscriber;
  std::unique_ptr<juv::wyv::ps::Publisher<vorntypes::SimCentErrors>> publisher;
  Records out;
  bool ready = false;
};

void BM_BareCopyOfTheEightRecords(benchmark::State& state) {
  Records kept;
  Records out;
  for (auto _ : state) {
    for (int k = 0; k < 4; ++k) {
      out.errors[k] = kept.errors[k];
      std::memcpy(out.wfs[k].slopes.data(), kept.wfs[k].slopes.data(), sizeof(vorn::defs::Slope) * kept.wfs[k].slopes.size());
    }
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_BareCopyOfTheEightRecords);

void BM_SimulatedCentroidsNothingWaiting(benchmark::State& state) {
  Simulator sim;
  if (!sim.ready) return state.SkipWithError("no sample reached the subscriber");
  for (auto _ : state) benchmark::DoNotOptimize(sim.Take());
}
BENCHMARK(BM_SimulatedCentroidsNothingWaiting);

void BM_SimulatedCentroidsOneSampleTaken(benchmark::State& state) {
  Simulator sim;
  if (!sim.ready) return state.SkipWithError("no sample reached the subscriber");
  const auto sample = Sample(2.0f);
  float v = 2.0f;
  std::uint64_t takes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const float want = (v += 1.0f);
    auto next = sample;
    next.cent_err_gp1[0].x = want;
    sim.publisher->publish(next, 1000);
    state.ResumeTiming();
    // Asks until the reader thread has made the sample ready.
    do {
      ++takes;
    } while (!(sim.Take() && sim.out.errors[0].slope.x == want));
  }
  state.counters["takes_per_sample"] = static_cast<double>(takes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SimulatedCentroidsOneSampleTaken)->Iterations(2000);

// The bound of the above: the binding's own take of one waiting sample of the same size, on the
// same binding, without the source's reader thread, checks and copies.
void BM_BareDdsTakeOfOneSample(benchmark::State& state) {
  Simulator sim;
  if (!sim.ready) return state.SkipWithError("no sample reached the subscriber");
  auto reader = juv::wyv::PykFactory::getInstance().getSubscriber<vorntypes::SimCentErrors>(
      sim.uri, juv::wyv::ps::qos::QoS::DEFAULT, {});
  const auto sample = Sample(2.0f);
  std::uint64_t takes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    sim.publisher->publish(sample, 1000);
    state.ResumeTiming();
    std::size_t got = 0;
    do {
      ++takes;
      got = reader->read(0).size();
    } while (got == 0);
  }
  state.counters["takes_per_sample"] = static_cast<double>(takes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_BareDdsTakeOfOneSample)->Iterations(2000);

void BM_BareCopyOfTheMonitorRecords(benchmark::State& state) {
  zarntest::InProcess service("  log_level: WARN\n");
  using vorn::zarn::RuntimeMonitor;
  for (auto _ : state) {
    auto performance = RuntimeMonitor::GetPerformanceData()->GetDataTopic();
    auto stateRecord = RuntimeMonitor::GetStateData()->GetTopicData();
    auto wavefront = RuntimeMonitor::GetPerformanceData()->GetWavefrontMetricData();
    benchmark::DoNotOptimize(performance);
    benchmark::DoNotOptimize(stateRecord);
    benchmark::DoNotOptimize(wavefront);
    for (const auto& stream : RuntimeMonitor::GetInstance().stream_states) {
      auto metric = stream->GetTopicData();
      benchmark::DoNotOptimize(metric);
    }
  }
}
BENCHMARK(BM_BareCopyOfTheMonitorRecords);

void BM_PublisherCycle(benchmark::State& state) {
  zarntest::InProcess service("  log_level: WARN\n");
  zarn::ActivityPublish publisher("ActivityPublish", service.adapter, service.dc);
  vorn::common::shmif::ShmIf registry;
  vorn::common::shmif::ShmReaderRT stateReader(registry, "vorn_state");
  vorn::common::shmif::ShmReaderRT performanceReader(registry, "vorn_performance");
  vorn::common::shmif::ShmReaderBoost streams(registry, "zarn_telem");
  vorn::common::shmif::VornControlState stateRecord{};
  vorn::common::shmif::VornControlTelemetry performance{};
  vorn::common::shmif::InterfaceMetric metric{};
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    publisher.PublishOnce();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    state.PauseTiming();
    stateReader.TimedReceive(&stateRecord, std::chrono::microseconds(0));
    performanceReader.TimedReceive(&performance, std::chrono::microseconds(0));
    while (streams.TimedReceive(&metric, std::chrono::microseconds(0))) {
    }
    state.ResumeTiming();
  }
  Report(state, us);
}
BENCHMARK(BM_PublisherCycle)->Iterations(2000)->UseRealTime();

// A zarn child process with only the program's keys, serving on a free port, after Init.
class Child {
 public:
  Child() : endpoint(fmt::format("hmq.rr://127.0.0.1:{}/", vorn::testing::FreeTcpPort())) {
    const auto config = dir.Path() / "config.yaml";
    std::ofstream(config) << "cfg:\n  log_level: WARN\n";
    program = std::make_unique<vorn::testing::Program>(
        ZARN_PROGRAM,
        std::vector<std::string>{"-c", config.string(), "-s", "cfg/req_endpoint=" + endpoint, "-s",
                                 "cfg/pesk_db=" + (dir.Path() / "pesk.db").string()},
        dir.Path(), "zarn", std::vector<std::string>{vorn::testing::ZarnTestPrefixSetting(prefix)});
    juv::wyv::loadWyvForUri(endpoint, {});
    const juv::wyv::rr::qos::QosList qos{std::make_shared<juv::wyv::rr::qos::ReplyTime>(std::chrono::milliseconds(200))};
    ready = vorn::testing::WaitFor(
        [&] {
          try {
            return stdif::StdCmdsSync(endpoint + "StdCmds", qos).Init() == "OK";
          } catch (const std::exception&) {
            return false;
          }
        },
        std::chrono::seconds(10));
  }
  ~Child() {
    program->Kill(SIGTERM);
    program->Wait();
  }
  vorn::testing::TempDir dir;
  const std::string prefix = vorn::testing::UniquePrefix();
  std::string endpoint;
  std::unique_ptr<vorn::testing::Program> program;
  bool ready = false;
};

template <class Call>
void RoundTrips(benchmark::State& state, Call call) {
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(call());
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  Report(state, us);
}

void BM_GetStatusOverLoopback(benchmark::State& state) {
  Child child;
  if (!child.ready) return state.SkipWithError("zarn did not start");
  stdif::StdCmdsSync client(child.endpoint + "StdCmds", {});
  RoundTrips(state, [&] { return client.GetStatus(); });
}
BENCHMARK(BM_GetStatusOverLoopback)->Iterations(10000)->UseRealTime();

void BM_GetControlModeOverLoopback(benchmark::State& state) {
  Child child;
  if (!child.ready) return state.SkipWithError("zarn did not start");
  zarnif::ZarnCmdsSync client(child.endpoint + "ZarnCmds", {});
  RoundTrips(state, [&] { return client.GetControlMode(); });
}
BENCHMARK(BM_GetControlModeOverLoopback)->Iterations(10000)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  ::setenv("CFGPATH", ZARN_SOURCE_ROOT, 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
