// The supervisor's telemetry sampler: the time of one cycle (ActivityTelemSampler::Work) over the
// eleven telemetry topics, on a data context with an SQLite database and publish/subscribe on
// loopback, in three situations:
//   silent   no producer: every topic costs its one bounded wait (1 ms, "zarn_telem" 10 ms);
//   nominal  a producer thread at the service's rates (vorn_performance, vorn_state, wavefront and
//            20 stream records once a second, fs_in/fs_out/hesp_in twice a second, hesp_out 20 times
//            a second), one cycle every 100 ms for 5 s;
//   burst    50 stream records waiting before the cycle (each written to its 7 points).
// Beside each, in the same run, the bare pass it cannot go below: plain readers on the same topics
// with the same waits, and for each stream record 7 plain point writes on the same database.
// Prints p50, p99 and the maximum in milliseconds and the ratio of the worst cycle to the 100 ms
// period. The topics are opened under their bare names (as the supervisor does): run it alone.
#include "jsonOut.hpp"
#include "percentiles.hpp"

#include "vornsup/activity.hpp"
#include "vornsup/dataContext.hpp"

#include "pesk/pykPesk.hpp"
#include "shmif/fieldStabilizationTopics.hpp"
#include "shmif/hespTopics.hpp"
#include "shmif/shmBoost.hpp"
#include "shmif/shmIf.hpp"
#include "shmif/shmRt.hpp"
#include "shmif/toolTelemetry.hpp"
#include "shmif/vornTelemetry.hpp"
#include "vorn/testing/testSupport.hpp"
#include "wyv/dds/ddsWyv.hpp"

#include <log4cplus/initializer.h>
#include <log4cplus/logger.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace vorn::common::shmif;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kRtTopics[] = {"vorn_performance", "vorn_state", "wavefront", "m4_registration",
                                     "tuning_tools_disturbance", "tuning_tools_recording"};
constexpr const char* kQueueTopics[] = {"fs_in_telem", "fs_out_telem", "hesp_in_telem", "hesp_out_telem"};
constexpr int kBurst = 50;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The cycle's unavoidable work: one bounded read per topic (queues until empty), the stream drain
// with its 10 ms wait, 7 point writes per stream record.
class BarePass {
 public:
  explicit BarePass(juv::pesk::PykPesk& client) {
    for (const char* t : kRtTopics) m_rt.push_back(std::make_unique<ShmReaderRT>(m_registry, t));
    for (const char* t : kQueueTopics) m_queues.push_back(std::make_unique<ShmReaderBoost>(m_registry, t));
    m_streams = std::make_unique<ShmReaderBoost>(m_registry, "zarn_telem");
    for (int i = 0; i < 7; ++i) {
      m_points.push_back(client.CreateDataPointByValue<float>(
          network::uri("pyk.pesk:///juv/cs/vorn/bare/p" + std::to_string(i)), 0.0f));
    }
  }
  void Run() {
    for (auto& r : m_rt) r->TimedReceive(m_buffer, 1000us);
    for (auto& q : m_queues) {
      while (q->TimedReceive(m_buffer, 1000us)) {
      }
    }
    InterfaceMetric m;
    for (int i = 0; i < kBurst && m_streams->TimedReceive(&m, 10000us); ++i) {
      const auto now = juv::pesk::PykPeskUtil::Now();
      for (auto& p : m_points) p->WriteValue(m.period, now);
    }
  }

 private:
  ShmIf m_registry;
  std::vector<std::unique_ptr<ShmReaderRT>> m_rt;
  std::vector<std::unique_ptr<ShmReaderBoost>> m_queues;
  std::unique_ptr<ShmReaderBoost> m_streams;
  std::vector<std::shared_ptr<juv::pesk::PykPeskDataPoint<float>>> m_points;
  alignas(8) unsigned char m_buffer[1024];
};

// Writes the topics at the service's nominal rates while it lives.
class NominalProducer {
 public:
  NominalProducer() : m_thread([this] { Run(); }) {}
  ~NominalProducer() {
    m_stop = true;
    m_thread.join();
  }

 private:
  void Run() {
    ShmIf registry;
    ShmWriterRT control(registry, "vorn_performance"), state(registry, "vorn_state"), wavefront(registry, "wavefront");
    ShmWriterBoost streams(registry, "zarn_telem"), fsIn(registry, "fs_in_telem"), fsOut(registry, "fs_out_telem"),
        hespIn(registry, "hesp_in_telem"), hespOut(registry, "hesp_out_telem");
    const auto start = Clock::now();
    for (std::uint32_t tick = 0; !m_stop; ++tick) {  // one tick every 50 ms
      if (tick % 20 == 0) {
        VornControlTelemetry c{};
        control.TimedSend(&c, 0us);
        VornControlState s = VornControlState::ResetValue();
        state.TimedSend(&s, 0us);
        WavefrontMetric w{};
        w.valid = 1;
        wavefront.TimedSend(&w, 0us);
        for (std::uint32_t id = 0; id < kDataStreamCount; ++id) {
          InterfaceMetric m{};
          m.stream_id = static_cast<DataStreamIdentifier>(id);
          m.valid = 1;
          streams.TrySend(&m);
        }
      }
      if (tick % 10 == 0) {
        const FieldStabilizationTopicInMetric in{};
        const FieldStabilizationTopicOutMetric out{};
        const HespTopicInMetric hi{};
        fsIn.TrySend(&in);
        fsOut.TrySend(&out);
        hespIn.TrySend(&hi);
      }
      const HespTopicOutMetric ho{};
      hespOut.TrySend(&ho);
      std::this_thread::sleep_until(start + (tick + 1) * 50ms);
    }
  }

  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

void PushBurst() {
  ShmIf registry;
  ShmWriterBoost streams(registry, "zarn_telem");
  for (int i = 0; i < kBurst; ++i) {
    InterfaceMetric m{};
    m.stream_id = static_cast<DataStreamIdentifier>(i % kDataStreamCount);
    m.valid = 1;
    m.sample_count = static_cast<std::uint32_t>(i);
    streams.TrySend(&m);
  }
}

// Times `cycles` runs of f, each started `pace` after the previous one's start (0: back to back).
template <class F>
vorn::bench::Percentiles Time(int cycles, Clock::duration pace, F&& f) {
  std::vector<double> ms;
  auto next = Clock::now();
  for (int i = 0; i < cycles; ++i) {
    if (pace.count() > 0) std::this_thread::sleep_until(next);
    next += pace;
    const auto t0 = Clock::now();
    f();
    ms.push_back(Ms(Clock::now() - t0));
  }
  return vorn::bench::Of(ms);
}

// Prints one situation's line and adds its two rows, "bare/<what>" and "cycle/<what>", to the JSON results.
void Print(vorn::bench::JsonOut& out, const char* what, const vorn::bench::Percentiles& bare,
           const vorn::bench::Percentiles& cycle) {
  out.Add(std::string("bare/") + what, {{"p50_ms", bare.p50}, {"p99_ms", bare.p99}, {"max_ms", bare.max}});
  out.Add(std::string("cycle/") + what, {{"p50_ms", cycle.p50}, {"p99_ms", cycle.p99}, {"max_ms", cycle.max}});
  std::printf("%-8s bare pass p50 %7.2f p99 %7.2f max %7.2f ms | sampler cycle p50 %7.2f p99 %7.2f max %7.2f ms | "
              "p50 ratio %.2f | max / 100 ms period %.2f\n",
              what, bare.p50, bare.p99, bare.max, cycle.p50, cycle.p99, cycle.max,
              bare.p50 > 0 ? cycle.p50 / bare.p50 : 0.0, cycle.max / 100.0);
}

}  // namespace

int main(int argc, char** argv) {
  vorn::bench::JsonOut out(argc, argv);  // --benchmark_out=FILE: the rows as JSON
  log4cplus::Initializer initializer;
  log4cplus::Logger::getRoot().setLogLevel(log4cplus::ERROR_LOG_LEVEL);
  ::setenv("CYCLONEDDS_URI", juv::wyv::dds::LoopbackUnicastConfig().c_str(), 1);
  vorn::testing::TempDir dir;
  const auto config = dir.Path() / "config.yaml";
  {
    std::ofstream out(config);
    out << "cfg:\n  pesk_db: " << (dir.Path() / "pesk.db").string() << "\n  localsim: 0\n  ps_endpoint: dds.ps:///"
        << vorn::testing::UniquePrefix() << "\n";
    for (const char* t : {"vorn_performance", "vorn_state", "wavefront", "m4_registration", "tuning_tools_disturbance",
                          "tuning_tools_recording", "zarn_telem", "fs_in_telem", "fs_out_telem", "hesp_in_telem",
                          "hesp_out_telem"}) {
      out << "  shmifenabled_" << t << ": 1\n";
    }
    // The command paths simulated: no command client, only the telemetry.
    for (const char* t : {"m1_offload", "telif", "block_control", "tel_guiding", "ao_cmd_switch"}) {
      out << "  shmifenabled_" << t << ": 0\n";
    }
  }
  vorn::app::DataContext dc;
  dc.GetConfig().LoadConfig(config.string());  // as the start does: a reload leaves the database and
  dc.UpdateDb();                               // the topics' endpoint waiting for a restart
  dc.ConnectToGZO();
  ShmIf::RemoveQueues("");
  juv::pesk::PykPesk client((dir.Path() / "pesk.db").string());

  vorn::bench::Percentiles bare[3], cycle[3];
  {
    BarePass pass(client);
    bare[0] = Time(30, 0ms, [&] { pass.Run(); });
    std::vector<double> burst;
    for (int i = 0; i < 20; ++i) {
      PushBurst();
      const auto t0 = Clock::now();
      pass.Run();
      burst.push_back(Ms(Clock::now() - t0));
    }
    bare[2] = vorn::bench::Of(burst);
    NominalProducer producer;
    bare[1] = Time(50, 100ms, [&] { pass.Run(); });
  }
  ShmIf::RemoveQueues("");

  dc.ConnectToVorn();
  vorn::app::ActivityTelemSampler sampler("TelemSampler", dc);
  cycle[0] = Time(30, 0ms, [&] { sampler.Work(); });
  {
    std::vector<double> burst;
    for (int i = 0; i < 20; ++i) {
      PushBurst();
      const auto t0 = Clock::now();
      sampler.Work();
      burst.push_back(Ms(Clock::now() - t0));
    }
    cycle[2] = vorn::bench::Of(burst);
  }
  {
    NominalProducer producer;
    cycle[1] = Time(50, 100ms, [&] { sampler.Work(); });
  }
  dc.DisconnectFromVorn();
  ShmIf::RemoveQueues("");

  Print(out, "silent", bare[0], cycle[0]);
  Print(out, "nominal", bare[1], cycle[1]);
  Print(out, "burst50", bare[2], cycle[2]);
  return out.Write() ? 0 : 1;
}
