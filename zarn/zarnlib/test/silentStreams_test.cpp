// Every inbound stream of the library stopped for 5 s and resumed, with real senders on loopback:
// the example configuration (config/zarn/config.yaml) without the controllers' bridges and the AO
// loop, each of its inputs fed by a sender of its own at 20 Hz (the cameras' frames, the M4 answers
// and feedback, M5's applied setpoint, the pointing, the instrument's commands, the simulated
// wavefront), the M5 output fed commands the whole time, and the service's publishing read
// (StreamState::PublishRecord) every 100 ms. While the senders stop, each inbound stream reads rate
// 0, the time since its last sample as its period, and stale, told by one WARN; the M5 output goes
// on converting with the last pointing and is stale too. Resumed, each reads its rate again, not
// stale, told by one INFO once it has been fresh for ten seconds. Stopped units are not stale.
#include "cameraTestSupport.hpp"
#include "datagramTestSupport.hpp"
#include "libraryPeers.hpp"

#include "zarnlib/dataSyncManager.hpp"
#include "zarnlib/libMain.hpp"
#include "zarnlib/runtimeMonitor.hpp"
#include "zarnlib/tipTiltDataSync.hpp"

#include "shmif/shmIf.hpp"
#include "skolt/logCapture.hpp"
#include "skolt/logger.hpp"
#include "vorn/defs/aoStreamTypes.hpp"
#include "vorn/defs/telescopeStreamTypes.hpp"
#include "vorn/defs/wfsPayload.hpp"
#include "vorn/testing/testSupport.hpp"

#include <boost/endian/conversion.hpp>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vorn_silentStreams_test {
namespace {

using namespace std::chrono_literals;
using hirlo::Hirlo;
using vorn::common::kInfoLevel;
using vorn::common::kWarnLevel;
using vorn::common::LogCapture;
using vorn::common::shmif::DataStreamIdentifier;
using vorn::common::shmif::InterfaceMetric;
using vorn::testing::WaitFor;
using vorn::zarn::LibMain;
using vorn::zarn::RuntimeMonitor;
using Id = DataStreamIdentifier;

namespace {

constexpr auto kSenderPeriod = 50ms;  // 20 Hz: silent 500 ms after the last sample

// The inbound streams and what sends to them.
const Id kInbound[] = {Id::M4_INBOUND,      Id::M4_FEEDBACK_INBOUND, Id::M5_INBOUND,      Id::PFS_INBOUND,
                       Id::INS_AO_IF_INBOUND, Id::ECM_WF_SIM_INBOUND, Id::GP1_IMG_INBOUND, Id::GP2_IMG_INBOUND,
                       Id::PDS_IMG_INBOUND,  Id::GP1_WFS_INBOUND,     Id::PDS_WFS_INBOUND};

// The peers that send to the library's inputs, each one sample per Send, from one thread.
class Senders {
 public:
  explicit Senders(const librarytest::ExampleConfig& example)
      : m_m4(example.Port(32101), 3),
        m_feedback(example.Port(32102), 3),
        m_m5(example.Port(32103)),
        m_pfs(example.Port(32104)),
        m_ecmwf(example.Port(32105)),
        m_instrument(static_cast<std::uint16_t>(example.Port(32100))),
        m_corvi(example.Port(32011), 11),
        m_pekoImg(example.Port(32012), 206, 8, 960 * 816),
        m_marana(example.Port(32014), 20, 28, 1000),
        m_pekoWfsGp1(example.Port(32015), 206, 8, 960 * 816),
        m_pekoWfsPds(example.Port(32018), 206, 8, 960 * 816),
        m_applied(std::make_unique<vorn::defs::M4SetpointApplied::Payload>()),
        m_feedbackPayload(std::make_unique<vorn::defs::M4Feedback::Payload>()),
        m_pekoPixels(960 * 816, 100),
        m_maranaPixels(1000, 100) {}

  // One sample on every stream.
  void SendAll() {
    const std::uint32_t id = ++m_id;
    const Hirlo::time_point now = Hirlo::now();
    m_applied->applied_time = now;
    (void)m_m4.Send(*m_applied, id, now);
    m_feedbackPayload->counter_be = boost::endian::native_to_big(id);
    (void)m_feedback.Send(*m_feedbackPayload, id, now);
    (void)m_m5.Send(vorn::defs::M5PttAct::Payload{}, id, now);
    (void)m_pfs.Send(std::array<std::uint8_t, 312>{}, id, now);  // a pointing of zeros: finite
    vorn::defs::WfsPayload wavefront{};
    for (auto& entry : wavefront.entries) entry.time = hirlo::detail::TransportTimepoint(now);  // an entry of now
    (void)m_ecmwf.Send(wavefront, id, now);
    m_instrument.Send(id, now, 1, 0.0f);
    m_corvi.Send(id, now);
    const auto exposure = camtest::ExposureBytes(now);
    m_pekoImg.Send(m_pekoImg.Make(id, exposure, m_pekoPixels));
    std::vector<std::byte> window(28);
    hirlo::detail::TransportTimepoint(now).ToBytes(window.data());
    const std::uint32_t words[] = {512, 100, 10, 0, 0};  // data type, a 100 x 10 window at (0, 0)
    for (std::size_t i = 0; i < 5; ++i) fenwa::v1::wire::StoreBe32(&window[8 + 4 * i], words[i]);
    m_marana.Send(m_marana.Make(id, window, m_maranaPixels));
    m_pekoWfsGp1.Send(m_pekoWfsGp1.Make(id, exposure, m_pekoPixels));
    m_pekoWfsPds.Send(m_pekoWfsPds.Make(id, exposure, m_pekoPixels));
  }

 private:
  vorn::testing::telescope::QuilpSource m_m4, m_feedback, m_m5, m_pfs, m_ecmwf;
  vorn::testing::telescope::Instrument m_instrument;
  librarytest::CorviCamera m_corvi;
  camtest::BroxStream m_pekoImg, m_marana, m_pekoWfsGp1, m_pekoWfsPds;
  std::unique_ptr<vorn::defs::M4SetpointApplied::Payload> m_applied;
  std::unique_ptr<vorn::defs::M4Feedback::Payload> m_feedbackPayload;
  std::vector<std::uint16_t> m_pekoPixels, m_maranaPixels;
  std::uint32_t m_id = 0;
};

// A thread that repeats a step at a period until it is destroyed; the step runs on that thread.
class Every {
 public:
  Every(std::chrono::milliseconds period, std::function<void()> step)
      : m_thread([this, period, step = std::move(step)] {
          std::unique_lock lock(m_mutex);
          while (!m_stop) {
            lock.unlock();
            step();
            lock.lock();
            m_wake.wait_for(lock, period, [this] { return m_stop; });
          }
        }) {}
  ~Every() {
    {
      std::lock_guard lock(m_mutex);
      m_stop = true;
    }
    m_wake.notify_all();
    m_thread.join();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_wake;
  bool m_stop = false;  // guarded by m_mutex
  std::thread m_thread;
};

// The service's publishing read of every stream state, and the latest record of each.
class Publisher {
 public:
  Publisher() : m_every(100ms, [this] { Publish(); }) {}

  InterfaceMetric Latest(Id id) const {
    std::lock_guard lock(m_mutex);
    const auto it = m_latest.find(id);
    return it == m_latest.end() ? InterfaceMetric{} : it->second;
  }
  // Whole reads of every stream so far.
  std::uint64_t Passes() const { return m_passes.load(); }

 private:
  void Publish() {
    for (const auto& s : RuntimeMonitor::GetInstance().stream_states) {
      const InterfaceMetric r = s->PublishRecord();
      std::lock_guard lock(m_mutex);
      m_latest[r.stream_id] = r;
    }
    ++m_passes;
  }

  mutable std::mutex m_mutex;
  std::map<Id, InterfaceMetric> m_latest;  // guarded by m_mutex
  std::atomic<std::uint64_t> m_passes{0};
  Every m_every;                           // last: its thread uses the members above
};

std::string Name(Id id) { return vorn::common::shmif::to_string(id); }

// What a record shows, for the failure messages.
std::string Shown(const InterfaceMetric& r) {
  return fmt::format("samples {}, rate {} Hz, period {} s, stale {}", r.sample_count, r.rate, r.period, r.stale);
}

}  // namespace

TEST(SilentStreams, EveryInboundStreamStoppedFiveSecondsIsShownSilentOnceAndFreshAgainOnce) {
  librarytest::ExampleData data;
  const std::string prefix = vorn::testing::UniquePrefix();
  librarytest::ExampleConfig example;
  example.SetSendTimeBounds("1000 ms");  // a stall of the loaded host must not make an M5 command refused
  for (const char* section : {"fieldstabilization", "hesp"}) example.Cfg().remove(section);
  example.Cfg()["ao"].remove("output");
  example.Cfg()["ao"].remove("ao_tasks");

  LogCapture log;
  {
    LibMain lib(prefix);
    lib.SetupThreads(*example.Make());
    const auto m5Commands = vorn::zarn::DataSyncManager::GetInstance().GetOrRegisterDataSync<vorn::zarn::M5OutputDataSync>(
        vorn::zarn::M5OutputDataSync::InstanceTag::kDefault, false);
    Senders senders(example);
    std::atomic<bool> sending{true};
    lib.StartThreads();
    {
      Publisher publisher;
      // The field-stabilization output bridge's part: an M5 command every 5 ms, the whole time.
      std::uint32_t commandId = 0;
      Every commands(5ms, [&] { m5Commands->SetData(vorn::defs::FloatVectorTT{0.25f, -0.5f}, ++commandId, Hirlo::now()); });
      Every peers(kSenderPeriod, [&] {
        if (sending.load()) senders.SendAll();
      });

      const auto all = [&](const std::function<bool(const InterfaceMetric&)>& holds, bool withM5Output) {
        for (const Id id : kInbound) {
          if (!holds(publisher.Latest(id))) return false;
        }
        return !withM5Output || holds(publisher.Latest(Id::M5_OUTBOUND));
      };
      const auto report = [&] {
        std::string text;
        for (const Id id : kInbound) text += "\n  " + Name(id) + ": " + Shown(publisher.Latest(id));
        return text + "\n  m5.outbound: " + Shown(publisher.Latest(Id::M5_OUTBOUND));
      };

      // Running: every stream carries samples at its rate and is fresh.
      const auto running = [](const InterfaceMetric& r) { return r.sample_count >= 20 && r.rate > 0.0f && r.stale == 0; };
      ASSERT_TRUE(WaitFor([&] { return all(running, true); }, 60s)) << "not every stream ran within 60 s:" << report();

      // The senders stop for 5 s; the M5 commands go on. A stream is silent once ten times the
      // longest of its last eight intervals, and 500 ms, have passed without a sample: 500 ms at
      // 20 Hz, later where a loaded host (the sanitizers' build) slowed the senders' pace. The wait's
      // bound only ends a test that fails.
      sending = false;
      const auto stoppedAt = std::chrono::steady_clock::now();
      const auto silent = [](const InterfaceMetric& r) { return r.stale == 1 && r.rate == 0.0f; };
      ASSERT_TRUE(WaitFor([&] { return all(silent, false) && publisher.Latest(Id::M5_OUTBOUND).stale == 1; }, 60s))
          << "not every stream was shown silent within 60 s of the stop:" << report();
      std::this_thread::sleep_until(stoppedAt + 5s);  // the length of the stop, not a synchronisation
      for (const Id id : kInbound) {
        SCOPED_TRACE(Name(id));
        const InterfaceMetric r = publisher.Latest(id);
        EXPECT_EQ(r.stale, 1) << Shown(r);
        EXPECT_EQ(r.rate, 0.0f) << Shown(r);
        EXPECT_GE(r.period, 4.0f) << "the period shows the time since the last sample: " << Shown(r);
        EXPECT_EQ(log.Count(kWarnLevel, Name(id) + ": silent: no sample for "), 1u) << log.Dump();
      }
      const InterfaceMetric m5 = publisher.Latest(Id::M5_OUTBOUND);
      EXPECT_EQ(m5.stale, 1) << Shown(m5);
      EXPECT_GT(m5.rate, 0.0f) << "the M5 output itself goes on: " << Shown(m5);
      EXPECT_EQ(log.Count(kWarnLevel, "m5.outbound: M5 commands are converted with the last pointing received: "
                                      "pfs.inbound has had no sample for "),
                1u)
          << log.Dump();

      // Resumed: every stream is fresh again, and once it has been for ten seconds an INFO says so.
      sending = true;
      const auto fresh = [](const InterfaceMetric& r) { return r.stale == 0 && r.rate > 0.0f; };
      ASSERT_TRUE(WaitFor([&] { return all(fresh, true); }, 10s))
          << "not every stream was shown fresh within 10 s of the senders' return:" << report();
      const auto toldAgain = [&] {
        for (const Id id : kInbound) {
          if (log.Count(kInfoLevel, Name(id) + ": samples again (") != 1) return false;
        }
        return log.Count(kInfoLevel, "m5.outbound: M5 commands are converted with new pointing again (") == 1;
      };
      EXPECT_TRUE(WaitFor(toldAgain, 30s)) << "one INFO per stream within 30 s of the return:\n" << log.Dump();
      for (const Id id : kInbound) {
        EXPECT_EQ(log.Count(kWarnLevel, Name(id) + ": silent: no sample for "), 1u) << Name(id);
      }

      // The senders stop, then the units: silent by design, neither stale nor told.
      sending = false;
      lib.StopThreads();
      const auto stopped = [](const InterfaceMetric& r) { return r.rate == 0.0f; };
      EXPECT_TRUE(WaitFor([&] { return all(stopped, false); }, 60s))
          << "not every stream read rate 0 within 60 s of the stop of the units:" << report();
      const std::uint64_t passes = publisher.Passes();
      EXPECT_TRUE(WaitFor([&] { return publisher.Passes() >= passes + 3; }, 10s))
          << "the publishing reads stopped";  // three more reads, none of which may tell anything
      for (const Id id : kInbound) {
        SCOPED_TRACE(Name(id));
        EXPECT_EQ(publisher.Latest(id).stale, 0);
        EXPECT_EQ(log.Count(kWarnLevel, Name(id) + ": silent: no sample for "), 1u);
        EXPECT_EQ(log.Count(kInfoLevel, Name(id) + ": no longer judged stale"), 0u);
      }
    }
  }
  vorn::testing::RemoveShmUnder(prefix);
}

}  // namespace
}  // namespace vorn_silentStreams_test
