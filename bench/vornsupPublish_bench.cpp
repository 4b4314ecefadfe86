// The supervisor's publishing paths, each beside the bare operation that bounds it in the same run:
// - the status sample: DataContext::PublishStatus (connection test, the interface's mutex, one DDS
//   publish of VORN_STATUS) beside a bare publish of the same sample through a publisher of the
//   middleware, both without readers, on loopback;
// - a control object's status part: PubSubInterface::UpdateStatusSample (the object read under its
//   lock, the part written under the interface's mutex) beside a copy of the same four fields under
//   one mutex;
// - a control object's online-database write: PublishToGZO(true) of a TelFunction (5 points), a
//   TelInterface (7) and a switch block with 5 switches (16), beside as many bare WriteValue calls
//   on the same database, on SQLite (arg 0) and Redis (arg 1);
// - the heartbeat: DataContext::UpdateHeartbeat beside one bare WriteValue of a double.
// Each reports p50 and p99 per operation in microseconds.
#include "redisServer.hpp"

#include "vornsup/dataContext.hpp"
#include "vornsup/pubSubInterface.hpp"
#include "vornsup/telFunction.hpp"
#include "vornsup/telInterface.hpp"
#include "vornsup/vornSelectorComponent.hpp"

#include "gzo/defaults.hpp"
#include "pesk/pykPesk.hpp"
#include "vorn/testing/testSupport.hpp"
#include "wyv/dds/ddsWyv.hpp"
#include "wyv/ps/publisher.hpp"
#include "wyv/ps/qos.hpp"

#include <benchmark/benchmark.h>
#include <log4cplus/initializer.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kPrefix = "pyk.pesk:///juv/cs/vorn/";

const bool kLoopback = [] {
  ::setenv("CYCLONEDDS_URI", juv::wyv::dds::LoopbackUnicastConfig().c_str(), 1);
  return true;
}();

class Timer {
 public:
  void Start() { m_t0 = Clock::now(); }
  void Stop() { m_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - m_t0).count()); }
  void Report(benchmark::State& state) {
    std::sort(m_us.begin(), m_us.end());
    if (m_us.empty()) return;
    state.counters["p50_us"] = m_us[m_us.size() / 2];
    state.counters["p99_us"] = m_us[std::min(m_us.size() - 1, m_us.size() * 99 / 100)];
  }

 private:
  Clock::time_point m_t0;
  std::vector<double> m_us;
};

vornif::VornStatusTel FilledStatus() {
  vornif::VornStatusTel s;
  s.valid = true;
  s.state = "Operational";
  for (auto* part : {&s.tel_guiding, &s.gp_centering, &s.m1_offload}) {
    part->active = part->enabled = true;
    part->status = "OK";
    part->message = "Guiding on GP1 since 2026-03-05T14:07:09.123456789";
  }
  s.ao_cmd.source = "GZO/TEL";
  s.ao_cmd.last_switch_time = "2026-03-05T14:07:09.123456789";
  return s;
}

// A data context connected to publish/subscribe on a topic prefix of its own, with a database.
struct Supervisor {
  Supervisor() {
    const auto path = dir.Path() / "config.yaml";
    std::ofstream(path) << "cfg:\n  pesk_db: " << (dir.Path() / "pesk.db").string() << "\n  localsim: 0"
                        << "\n  ps_endpoint: dds.ps:///" << vorn::testing::UniquePrefix() << "\n";
    dc.GetConfig().LoadConfig(path.string());  // as the start does: a reload leaves the database and
    dc.UpdateDb();                             // the topics' endpoint waiting for a restart
    dc.ConnectToGZO();
    dc.GetPubSubInterface()->UpdateSample<vornif::VornStatusTel>([](auto& s) { s = FilledStatus(); });
  }
  vorn::testing::TempDir dir;
  vorn::app::DataContext dc;
};

void BM_BareDdsPublishStatus(benchmark::State& state) {
  auto properties = gzo::defaults::GetDefaultWyvPropertiesForDds("bench_bare", "", "", "");
  auto binding = juv::wyv::loadWyv("dds", properties);
  juv::wyv::PykFactory::getInstance().registerWyv("dds", binding);
  auto publisher = juv::wyv::PykFactory::getInstance().getPublisher<vornif::VornStatusTel>(
      "dds.ps:///" + vorn::testing::UniquePrefix() + "VORN_STATUS", juv::wyv::ps::qos::QoS::DEFAULT, {});
  const auto sample = FilledStatus();
  Timer timer;
  for (auto _ : state) {
    timer.Start();
    publisher->publish(sample, std::chrono::milliseconds(1000));
    timer.Stop();
  }
  timer.Report(state);
  juv::wyv::PykFactory::getInstance().unregisterWyv("dds");
}
BENCHMARK(BM_BareDdsPublishStatus)->Iterations(5000)->UseRealTime();

void BM_PublishStatus(benchmark::State& state) {
  Supervisor sup;
  if (!sup.dc.IsPubSubConnected()) state.SkipWithError("publish/subscribe not set up");
  Timer timer;
  for (auto _ : state) {
    timer.Start();
    sup.dc.PublishStatus();
    timer.Stop();
  }
  timer.Report(state);
}
BENCHMARK(BM_PublishStatus)->Iterations(5000)->UseRealTime();

void BM_BareStatusPartCopy(benchmark::State& state) {
  std::mutex objectMutex, sampleMutex;
  const auto source = FilledStatus().tel_guiding;
  vornif::FunctionStatus part;
  Timer timer;
  for (auto _ : state) {
    timer.Start();
    vornif::FunctionStatus copy;
    {
      std::lock_guard lock(objectMutex);
      copy = source;
    }
    std::lock_guard lock(sampleMutex);
    part = copy;
    timer.Stop();
    benchmark::DoNotOptimize(part);
  }
  timer.Report(state);
}
BENCHMARK(BM_BareStatusPartCopy)->Iterations(200000)->UseRealTime();

void BM_UpdateStatusSample(benchmark::State& state) {
  Supervisor sup;
  auto pubSub = sup.dc.GetPubSubInterface();
  vorn::app::TelFunction object("tel_guiding");
  object.UpdateState([](auto& s) {
    s.active = s.enabled = true;
    s.status = "OK";
    s.message = "Guiding on GP1 since 2026-03-05T14:07:09.123456789";
  });
  Timer timer;
  for (auto _ : state) {
    timer.Start();
    pubSub->UpdateStatusSample(object);
    timer.Stop();
  }
  timer.Report(state);
}
BENCHMARK(BM_UpdateStatusSample)->Iterations(200000)->UseRealTime();

// The database of one run: SQLite (0) or Redis without persistence (1).
struct Database {
  explicit Database(int kind) {
    if (kind == 1) {
      redis = std::make_unique<vorn::testing::RedisServer>(/*durable=*/false);
      address = redis->Address();
    } else {
      address = (dir.Path() / "pesk.db").string();
    }
    client = std::make_shared<juv::pesk::PykPesk>(address);
  }
  vorn::testing::TempDir dir;
  std::unique_ptr<vorn::testing::RedisServer> redis;
  std::string address;
  std::shared_ptr<juv::pesk::PykPesk> client;
};

void BareWrites(benchmark::State& state, int points) {
  Database d(static_cast<int>(state.range(0)));
  std::vector<std::shared_ptr<juv::pesk::PykPeskDataPoint<std::string>>> handles;
  for (int i = 0; i < points; ++i) {
    handles.push_back(d.client->CreateDataPointByValue<std::string>(
        network::uri(std::string(kPrefix) + "bare/p" + std::to_string(i)), ""));
  }
  const std::string text = "Guiding on GP1";
  Timer timer;
  for (auto _ : state) {
    timer.Start();
    const auto now = juv::pesk::PykPeskUtil::Now();
    for (auto& h : handles) h->WriteValue(text, now);
    timer.Stop();
  }
  timer.Report(state);
}

template <class Make>
void ObjectWrites(benchmark::State& state, Make make) {
  Database d(static_cast<int>(state.range(0)));
  auto object = make();
  object->ConnectToGZO(d.client, kPrefix, nullptr);
  object->SetMessage("Guiding on GP1");
  Timer timer;
  for (auto _ : state) {
    timer.Start();
    object->PublishToGZO(true);
    timer.Stop();
  }
  timer.Report(state);
}

void BM_BareWrite5(benchmark::State& state) { BareWrites(state, 5); }
void BM_TelFunctionPublish(benchmark::State& state) {
  ObjectWrites(state, [] { return std::make_shared<vorn::app::TelFunction>("tel_guiding"); });
}
void BM_BareWrite7(benchmark::State& state) { BareWrites(state, 7); }
void BM_TelInterfacePublish(benchmark::State& state) {
  ObjectWrites(state, [] { return std::make_shared<vorn::app::TelInterface>("interfaces/m4"); });
}
void BM_BareWrite16(benchmark::State& state) { BareWrites(state, 16); }
void BM_SwitchBlockPublish(benchmark::State& state) {
  ObjectWrites(state, [] {
    auto block = std::make_shared<vorn::app::VornSelectorComponent>("switch_blocks/b1", 0);
    for (std::uint32_t i = 0; i < vorn::app::VornSelectorComponent::kValues; ++i) {
      block->SetSwitch("s" + std::to_string(i), i, i);
    }
    block->UpdateSwitchesDescription();
    return block;
  });
}
BENCHMARK(BM_BareWrite5)->Arg(0)->Arg(1)->Iterations(2000)->UseRealTime();
BENCHMARK(BM_TelFunctionPublish)->Arg(0)->Arg(1)->Iterations(2000)->UseRealTime();
BENCHMARK(BM_BareWrite7)->Arg(0)->Arg(1)->Iterations(2000)->UseRealTime();
BENCHMARK(BM_TelInterfacePublish)->Arg(0)->Arg(1)->Iterations(2000)->UseRealTime();
BENCHMARK(BM_BareWrite16)->Arg(0)->Arg(1)->Iterations(1000)->UseRealTime();
BENCHMARK(BM_SwitchBlockPublish)->Arg(0)->Arg(1)->Iterations(1000)->UseRealTime();

void BM_BareHeartbeatWrite(benchmark::State& state) {
  Database d(0);
  auto point = d.client->CreateDataPointByValue<double>(network::uri(std::string(kPrefix) + "bare/heartbeat"), 0.0);
  Timer timer;
  for (auto _ : state) {
    timer.Start();
    point->WriteValue(static_cast<double>(juv::pesk::PykPeskUtil::Now()) / 1e9);
    timer.Stop();
  }
  timer.Report(state);
}
BENCHMARK(BM_BareHeartbeatWrite)->Iterations(5000)->UseRealTime();

void BM_UpdateHeartbeat(benchmark::State& state) {
  Supervisor sup;
  Timer timer;
  for (auto _ : state) {
    timer.Start();
    sup.dc.UpdateHeartbeat();
    timer.Stop();
  }
  timer.Report(state);
}
BENCHMARK(BM_UpdateHeartbeat)->Iterations(5000)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  log4cplus::Initializer initializer;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
