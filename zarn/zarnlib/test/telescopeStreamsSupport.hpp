// What the telescope stream unit tests share: a fresh library state per test (shared-memory prefix,
// runtime monitor, slot and resampler registries, telegraf defaults), configuration nodes, the time
// stamps beyond a send bound, and the far ends of the streams on 127.0.0.1 (a quilp listener that
// plays M5, the main structure or the PFS, and a quilp source that plays them as senders).
#pragma once

#include "configng/configDocument.hpp"
#include "fenwa/quilp.hpp"
#include "fenwa/udpSocket.hpp"
#include "hirlo/hirlo.hpp"
#include "sek/config.hpp"
#include "shmif/shmIf.hpp"
#include "telegraf/telemSender.hpp"
#include "vorn/testing/testSupport.hpp"
#include "zarnlib/dataSyncManager.hpp"
#include "zarnlib/resamplerManager.hpp"
#include "zarnlib/runtimeMonitor.hpp"
#include "zarnlib/vornTelescopeStateManager.hpp"
#include "zarnlib/zarnThread.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <span>
#include <string>
#include <system_error>

namespace vorn::testing::telescope {

using namespace std::chrono_literals;
namespace fv = fenwa::v1;
using hirlo::Hirlo;

inline juv::configng::PykConfigNode Node(const std::string& yaml) {
  return juv::configng::PykConfigDocument::FromText("cfg:\n" + yaml).Instances()["cfg"];
}

inline Hirlo::time_point Tai(std::int64_t ns) { return Hirlo::time_point(Hirlo::duration(ns)); }

// The first millisecond of the TAI grid at least `ahead` from now.
inline Hirlo::time_point NextGridPoint(std::chrono::nanoseconds ahead) {
  return Hirlo::time_point(std::chrono::ceil<std::chrono::milliseconds>(Hirlo::now().time_since_epoch() + ahead));
}

// Resampler definitions the tests name.
inline constexpr const char* kResamplers =
    "  resamplers:\n"
    "    - id: up_chain\n"
    "      definition:\n"
    "        - {type: upsampler, name: lerp, input_sample_rate: 250, outut_sample_rate: 1000}\n"
    "        - {type: identity, name: identity}\n"
    "    - id: up_fifty\n"
    "      definition:\n"
    "        - {type: upsampler, name: lerp, input_sample_rate: 50, outut_sample_rate: 1000}\n"
    "    - id: as_map\n"
    "      definition: {type: identity, name: identity}\n"
    "    - id: empty\n"
    "      definition: []\n";

// Time stamps that put a send instant far beyond any "send_time_bound" the tests set: the
// controller's stamp 20 s ahead or behind, and the corrupt extremes. Each is taken as its case runs.
struct StampBeyondTheBound {
  const char* name;
  Hirlo::time_point (*stamp)();
};
inline constexpr StampBeyondTheBound kStampsBeyondTheBound[] = {
    {"20 s ahead", [] { return Hirlo::now() + 20s; }},
    {"20 s behind", [] { return Hirlo::now() - 20s; }},
    {"the largest time stamp", [] { return Hirlo::time_point::max(); }},
    {"the smallest time stamp", [] { return Hirlo::time_point::min(); }},
};

// Per test: a shared-memory prefix of its own, a new runtime monitor, empty slot and resampler
// registries, centering on, and the telegraf defaults as they were.
class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_prefix = UniquePrefix();
    common::shmif::ShmIf::Setup(m_prefix);
    sek::Config config("zarn", "ERROR");
    config.CreateDefaultConfig(std::string("cfg:\n") + kResamplers);
    zarn::RuntimeMonitor::CreateInstance(config);
    zarn::DataSyncManager::CreateInstance();
    zarn::ResamplerManager::CreateInstance(config, "resamplers");
    zarn::VornTelescopeStateManager::SetGPCenteringEnabled(true);
    m_host = common::telegraf::TelemSender::m_default_telegraph_host_ip_addr;
    m_port = common::telegraf::TelemSender::m_default_telegraph_port;
  }
  void TearDown() override {
    common::telegraf::TelemSender::m_default_telegraph_host_ip_addr = m_host;
    common::telegraf::TelemSender::m_default_telegraph_port = m_port;
    zarn::VornTelescopeStateManager::SetGPCenteringEnabled(true);
    zarn::DataSyncManager::CreateInstance();
    common::shmif::ShmIf::Teardown();
    vorn::testing::RemoveShmUnder(m_prefix);
  }

  static zarn::PerformanceData& Performance() { return *zarn::RuntimeMonitor::GetPerformanceData(); }

 private:
  std::string m_prefix;
  std::string m_host;
  std::int32_t m_port = 0;
};

// Starts a unit and waits (bounded) until its Work fulfilled the start promise.
inline void StartAndWait(zarn::Thread& unit) {
  std::future<void> started = unit.Start();
  ASSERT_EQ(started.wait_for(5s), std::future_status::ready) << unit.GetName() << " did not start within 5 s";
  started.get();
}

// The far end that receives a unit's samples.
class QuilpListener {
 public:
  QuilpListener() : m_socket(SocketConfig(), nullptr), m_receiver(ReceiverConfig(), m_socket, nullptr) {}

  std::uint16_t Port() const noexcept { return m_socket.LocalPort(); }
  // The YAML of a send endpoint that targets this listener.
  std::string SendKeys() const { return fmt::format("  ip_dest: 127.0.0.1\n  udp_dest: {}\n", Port()); }

  struct Received {
    std::error_code error;
    std::uint32_t sampleId = 0;
    Hirlo::time_point time{};      // the quilp header's time
    Hirlo::time_point arrival{};   // the TAI clock right after the sample arrived
    std::uint64_t size = 0;
  };
  // One sample of exactly sizeof(T) bytes into out, waiting up to the time-out.
  template <class T>
  Received Receive(T& out, std::chrono::nanoseconds timeout = 3s) {
    Received r;
    auto [ec, packet] = m_receiver.ReceiveSample(std::as_writable_bytes(std::span(&out, 1)), timeout);
    r.arrival = Hirlo::now();
    r.error = ec;
    if (packet) {
      r.sampleId = packet->SampleId();
      r.time = packet->Timestamp().ToTimePoint();
      r.size = packet->Size();
    }
    return r;
  }

 private:
  static fv::UdpRxSocket::Config SocketConfig() {
    fv::UdpRxSocket::Config c;
    c.ip.listen = fv::Ipv4("127.0.0.1");
    return c;
  }
  static fv::quilp::Receiver::Config ReceiverConfig() {
    fv::quilp::Receiver::Config c;
    c.num_frames = 1;
    return c;
  }
  fv::UdpRxSocket m_socket;
  fv::quilp::Receiver m_receiver;
};

// The far end that sends samples to a unit's port, in the given number of frames.
class QuilpSource {
 public:
  explicit QuilpSource(int port, std::uint16_t frames = 1)
      : m_socket(SocketConfig(port), nullptr), m_sender(SenderConfig(frames), m_socket, nullptr) {}

  template <class T>
  std::error_code Send(const T& sample, std::uint32_t sampleId, Hirlo::time_point time) {
    m_sender.SetSampleId(sampleId);
    return m_sender.SendSample(std::as_bytes(std::span(&sample, 1)), time);
  }

 private:
  static fv::UdpTxSocket::Config SocketConfig(int port) {
    fv::UdpTxSocket::Config c;
    c.ip.dst = fv::Ipv4("127.0.0.1");
    c.udp.dst = static_cast<std::uint16_t>(port);
    return c;
  }
  static fv::quilp::Sender::Config SenderConfig(std::uint16_t frames) {
    fv::quilp::Sender::Config c;
    c.num_frames = frames;
    return c;
  }
  fv::UdpTxSocket m_socket;
  fv::quilp::Sender m_sender;
};

// The YAML of a receive endpoint on a free port of 127.0.0.1.
inline std::string ListenKeys(int port) {
  return fmt::format("  listen_ip: 127.0.0.1\n  listen_udp: {}\n  iface_name: lo\n  timeout: 2 ms\n", port);
}

// A port where nobody listens.
inline std::uint16_t ClosedPort() {
  fv::UdpRxSocket::Config c;
  c.ip.listen = fv::Ipv4("127.0.0.1");
  fv::UdpRxSocket gone(c, nullptr);
  return gone.LocalPort();
}

}  // namespace vorn::testing::telescope
