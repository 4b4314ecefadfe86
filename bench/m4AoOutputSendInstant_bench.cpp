// When do the M4 command and the AO answer streams really leave? The M4 output and the AO output
// at 1 kHz, each once busy-waiting, once on a condition variable with the default spin margin and
// once on a condition variable without spinning, beside a bare busy-wait loop on the same 1 ms
// grid and a bare loop that sleeps until the default spin margin before each point and spins the
// rest, its thread idle in between, all in one run (sendInstant.hpp: the measurement, the turns,
// the CPU of the waiting thread and the table).
//
// M4 output: a producer writes each command into M4OutputDataSync 500 us before its grid point
// t_k, with t_k as send instant; the unit sends it as three frames, the first of which counts. A
// command read more than 50 us late is dropped by the unit: it ranks as lost.
// AO output: a producer writes each instrument command's time stamps into AoOutputDataSync 500 us
// before t_k, with t_k as command time; the unit sends its four streams at t_k + 100, 200, 300 and
// 400 us, each to a listener of its own. The AO line combines the four streams; one line per stream
// follows.
// Producer late = commands written less than 250 us before their grid point, left out.
//
// Usage: bench_m4_ao_output_send_instant [--seconds N] [--margins a,b,...] [--benchmark_out=FILE]
// (--margins: one more condition-variable mode per spin margin in microseconds, for each unit;
// other arguments are ignored; FILE: the rows as JSON, jsonOut.hpp)
#include "sendInstant.hpp"

#include "configng/configDocument.hpp"
#include "sek/config.hpp"
#include "vorn/defs/aoStreamTypes.hpp"
#include "zarnlib/aoOutput.hpp"
#include "zarnlib/dataSyncManager.hpp"
#include "zarnlib/m4Output.hpp"
#include "zarnlib/runtimeMonitor.hpp"
#include "zarnlib/zarnThread.hpp"

#include <fmt/format.h>

#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace send_instant;

juv::configng::PykConfigNode Node(const std::string& yaml) {
  return juv::configng::PykConfigDocument::FromText("cfg:\n" + yaml).Instances()["cfg"];
}

// Sleeps until the producer's write instant of grid point t; true when it is still at least half
// the lead ahead of t (otherwise the sample is left out: the producer was held up, not the unit).
bool ProducerOnTime(Hirlo::time_point t) {
  const auto left = (t - kLead) - Hirlo::now();
  if (left > 0ns) std::this_thread::sleep_for(left);
  return Hirlo::now() <= t - kLead / 2;
}

// The M4 output unit, started for each round, fed by this thread.
class M4OutputMode final : public Mode {
 public:
  M4OutputMode(const Waiting& waiting, std::size_t samples) : Mode("M4Output " + waiting.Label(), samples) {
    vorn::zarn::DataSyncManager::CreateInstance();  // a slot of its own, with its own waiting kind
    m_unit = std::make_unique<vorn::zarn::M4Output>(Node(fmt::format(
        "{}  send_interval: 1 ms\n  ip_dest: 127.0.0.1\n  udp_dest: {}\n", waiting.Yaml(), m_listener.Port())));
    m_slot = vorn::zarn::DataSyncManager::GetInstance().GetOrRegisterDataSync<vorn::zarn::M4OutputDataSync>(
        vorn::zarn::M4OutputDataSync::InstanceTag::kDefault, waiting.busy);
  }
  ~M4OutputMode() override { m_unit->Stop(); }

  void Round() override {
    m_unit->Start().wait();
    m_cpu.Begin(m_unit->GetName());
    Hirlo::time_point t = FirstGridPoint();
    for (std::uint32_t i = 0; i < kRoundSamples; ++i, t += kPeriod) {
      if (!ProducerOnTime(t)) m_listener.Exclude(m_next);
      m_slot->SetData(std::span<const float, vorn::defs::M4_CMD_SIZE>(m_command), t, m_next++, Hirlo::time_point{});
    }
    std::this_thread::sleep_for(2ms);  // the last command's instant
    m_cpu.End();
    m_unit->Stop();
  }

 private:
  std::unique_ptr<vorn::zarn::M4Output> m_unit;
  std::shared_ptr<vorn::zarn::M4OutputDataSync> m_slot;
  std::array<float, vorn::defs::M4_CMD_SIZE> m_command{};
};

// The AO output unit, started for each round; the base's listener takes m5_ptt_act, three more the
// other streams.
class AoOutputMode final : public Mode {
 public:
  static constexpr const char* kStreams[] = {"m5_ptt_act", "fs_u4", "m4_setpoint_applied", "m4_cap_sens_act"};

  AoOutputMode(const Waiting& waiting, std::size_t samples) : Mode("AoOutput " + waiting.Label(), samples), m_waiting(waiting) {
    for (auto& l : m_more) {
      l = std::make_unique<StampingListener>(samples, false);
      m_listener.Carry(*l);  // one listener thread for the four streams, as for the other modes
    }
    vorn::zarn::DataSyncManager::CreateInstance();
    std::string yaml = waiting.Yaml();
    for (int i = 0; i < 4; ++i) {
      yaml += fmt::format("  {}:\n    ip_dest: 127.0.0.1\n    udp_dest: {}\n    quilp_topic: {}\n    send_delay: {} us\n",
                          kStreams[i], Listener(i).Port(), 901 + i, 100 * (i + 1));
    }
    m_unit = std::make_unique<vorn::zarn::AoOutput>(Node(yaml));
    m_trigger = vorn::zarn::DataSyncManager::GetInstance().GetOrRegisterDataSync<vorn::zarn::AoOutputDataSync>(
        vorn::zarn::AoOutputDataSync::InstanceTag::kDefault, waiting.busy);
  }
  ~AoOutputMode() override { m_unit->Stop(); }

  void Round() override {
    m_unit->Start().wait();
    m_cpu.Begin(m_unit->GetName());
    Hirlo::time_point t = FirstGridPoint();
    for (std::uint32_t i = 0; i < kRoundSamples; ++i, t += kPeriod) {
      if (!ProducerOnTime(t)) {
        for (int s = 0; s < 4; ++s) Listener(s).Exclude(m_next);
      }
      m_trigger->SetData(vorn::zarn::AoWavefrontCmdTimestamps{t, Hirlo::now()}, m_next++, Hirlo::time_point{});
    }
    std::this_thread::sleep_for(2ms);
    m_cpu.End();
    m_unit->Stop();
  }

  StampingListener::Figures Finish() override {
    std::vector<double> all;
    StampingListener::Figures total;
    for (int s = 0; s < 4; ++s) {
      m_listener.Drain(m_next - Listener(s).Excluded(), Listener(s));
      std::vector<double> own;
      StampingListener::Figures f;
      Listener(s).Collect(m_next, own, f);
      all.insert(all.end(), own.begin(), own.end());
      total.lost += f.lost;
      total.excluded += f.excluded;
      m_perStream[s] = StampingListener::Finish(own, f);
    }
    auto figures = StampingListener::Finish(all, total);
    figures.cpuPercent = m_cpu.Percent();
    return figures;
  }
  const StampingListener::Figures& PerStream(int s) const { return m_perStream[s]; }
  const Waiting& GetWaiting() const { return m_waiting; }

 private:
  StampingListener& Listener(int s) { return s == 0 ? m_listener : *m_more[s - 1]; }

  std::array<std::unique_ptr<StampingListener>, 3> m_more;
  std::unique_ptr<vorn::zarn::AoOutput> m_unit;
  std::shared_ptr<vorn::zarn::AoOutputDataSync> m_trigger;
  std::array<StampingListener::Figures, 4> m_perStream;
  Waiting m_waiting;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = SecondsArgument(argc, argv);
  vorn::bench::JsonOut out(argc, argv);
  vorn::zarn::RuntimeMonitor::CreateInstance(sek::Config("zarn", "ERROR"));
  const std::size_t samples = static_cast<std::size_t>(rounds) * kRoundSamples;
  std::vector<std::unique_ptr<Mode>> modes;
  modes.push_back(std::make_unique<BareBusyWait>(samples));
  modes.push_back(std::make_unique<BareBusyWait>(samples, vorn::zarn::Thread::kDefaultSpinMargin));
  const auto waitings = Waitings(argc, argv);
  for (const auto& waiting : waitings) modes.push_back(std::make_unique<M4OutputMode>(waiting, samples));
  std::vector<const AoOutputMode*> ao;
  for (const auto& waiting : waitings) {
    ao.push_back(static_cast<const AoOutputMode*>(modes.emplace_back(std::make_unique<AoOutputMode>(waiting, samples)).get()));
  }
  RunTurns(modes, rounds, "M4 output and AO output send-instant error (actual - planned)", out);
  for (const AoOutputMode* mode : ao) {
    for (int s = 0; s < 4; ++s) {
      const auto& f = mode->PerStream(s);
      const std::string name = fmt::format("{}: {}", mode->GetWaiting().Label(), AoOutputMode::kStreams[s]);
      std::printf("  %-44s %8.1f %8.1f %9.1f %10s %6s %7zu %6zu %14zu\n", name.c_str(), f.p50, f.p99, f.max, "", "",
                  f.seen, f.lost, f.excluded);
      out.Add(fmt::format("{} {}", mode->Name(), AoOutputMode::kStreams[s]), Row(f));
    }
  }
  return out.Write() ? 0 : 1;
}
