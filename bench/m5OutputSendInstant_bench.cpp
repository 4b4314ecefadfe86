// When does the M5 command really leave? The M5 output at 1 kHz, once waiting for its send instants
// by busy-waiting and once on a condition variable, beside a bare busy-wait loop that sends the
// same 24-byte quilp sample on the same 1 ms grid, all in one run.
//
// Send-instant error = the moment the datagram reached the loopback device minus the planned
// instant in its quilp header. The moment is the kernel's receive time stamp (SO_TIMESTAMPNS) of
// a listening socket: on loopback the datagram is stamped while the sender's system call delivers
// it, so the listener's own wake-up does not enter; the stamp (CLOCK_REALTIME) is put on the TAI
// clock with an offset measured at start. Every mode is measured the same way.
//
// A second bare loop sleeps until the default spin margin before each grid point and spins the rest,
// its thread idle in between (the units' threads are also woken by their producer before it).
// The modes take turns in rounds of one second (bare, bare sleeping, busy-wait, condition variable
// with the default spin margin, condition variable without spinning, bare, ...), so that a host loaded by
// other work loads them alike; each mode gets `seconds` rounds
// (default 10, i.e. 10 s at 1 kHz). For the M5 output a producer writes each command into
// M5OutputDataSync 500 us before its grid point t_k, stamped t_k - 500 us, so the unit's send
// instant is t_k.
// Figures in microseconds: p50 and p99 of the error (a sample that never left ranks as infinitely
// late), max over the samples seen; cpu = the unit's thread's CPU time per second (% of a core);
// lost = samples never seen; producer late = commands written less than 250 us before their grid
// point, left out (the producer thread was held up, not the unit). Goals: busy-waiting, the p99
// within 2x the bare busy-wait's; on a condition variable, the p50 within 2x the bare busy-wait's
// (its p99 is set beside the bare sleeping loop's, the host's wake-up), at most 15 % of a core.
//
// Usage: bench_m5_output_send_instant [--seconds N] [--margins a,b,...] [--benchmark_out=FILE]
// (--margins: one more condition-variable mode per spin margin in microseconds; other arguments
// are ignored; FILE: the rows as JSON, jsonOut.hpp)
#include "sendInstant.hpp"

#include "configng/configDocument.hpp"
#include "sek/config.hpp"
#include "shmif/shmIf.hpp"
#include "vorn/defs/telescopeStreamTypes.hpp"
#include "zarnlib/dataSyncManager.hpp"
#include "zarnlib/m5Output.hpp"
#include "zarnlib/runtimeMonitor.hpp"
#include "zarnlib/zarnThread.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace send_instant;

// The M5 output unit, started for each round, fed by this thread.
class M5OutputMode final : public Mode {
 public:
  M5OutputMode(const Waiting& waiting, std::size_t samples) : Mode("M5Output " + waiting.Label(), samples) {
    vorn::zarn::DataSyncManager::CreateInstance();  // a slot of its own, with its own waiting kind
    const auto node = juv::configng::PykConfigDocument::FromText(
                          fmt::format("cfg:\n{}  send_interval: 1 ms\n  ip_dest: 127.0.0.1\n  udp_dest: {}\n",
                                      waiting.Yaml(), m_listener.Port()))
                          .Instances()["cfg"];
    m_unit = std::make_unique<vorn::zarn::M5Output>(node);
    m_slot = vorn::zarn::DataSyncManager::GetInstance().GetOrRegisterDataSync<vorn::zarn::M5OutputDataSync>(
        vorn::zarn::M5OutputDataSync::InstanceTag::kDefault, waiting.busy);
  }
  ~M5OutputMode() override { m_unit->Stop(); }

  void Round() override {
    m_unit->Start().wait();
    m_cpu.Begin(m_unit->GetName());
    Hirlo::time_point t = FirstGridPoint();
    for (std::uint32_t i = 0; i < kRoundSamples; ++i, t += kPeriod) {
      const Hirlo::time_point write = t - kLead;
      const auto left = write - Hirlo::now();
      if (left > 0ns) std::this_thread::sleep_for(left);
      if (Hirlo::now() > t - kLead / 2) m_listener.Exclude(m_next);
      m_slot->SetData(vorn::defs::FloatVectorTT{1e-6f, -1e-6f}, m_next++, write);
    }
    std::this_thread::sleep_for(2ms);  // the last command's instant
    m_cpu.End();
    m_unit->Stop();
  }
  std::uint64_t FailedSends() const { return m_unit->FailedSends(); }

 private:
  std::unique_ptr<vorn::zarn::M5Output> m_unit;
  std::shared_ptr<vorn::zarn::M5OutputDataSync> m_slot;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = send_instant::SecondsArgument(argc, argv);
  vorn::bench::JsonOut out(argc, argv);
  const std::string prefix = fmt::format("vbench{}_", ::getpid());
  vorn::common::shmif::ShmIf::Setup(prefix);
  vorn::zarn::RuntimeMonitor::CreateInstance(sek::Config("zarn", "ERROR"));
  {
    const std::size_t samples = static_cast<std::size_t>(rounds) * send_instant::kRoundSamples;
    std::vector<std::unique_ptr<send_instant::Mode>> modes;
    modes.push_back(std::make_unique<send_instant::BareBusyWait>(samples));
    modes.push_back(std::make_unique<send_instant::BareBusyWait>(samples, vorn::zarn::Thread::kDefaultSpinMargin));
    for (const auto& waiting : send_instant::Waitings(argc, argv)) {
      modes.push_back(std::make_unique<M5OutputMode>(waiting, samples));
    }
    send_instant::RunTurns(modes, rounds, "M5 output send-instant error (actual - planned)", out);
  }
  vorn::common::shmif::ShmIf::RemoveQueues(prefix);  // the units' telemetry queue: nothing left in /dev/shm
  vorn::common::shmif::ShmIf::Teardown();
  return out.Write() ? 0 : 1;
}
