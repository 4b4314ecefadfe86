// Fixtures of the controller-bridge tests: a shared-memory prefix of the test's own, the test
// controller as a child process (tools/controllerPeer.cpp) with the log of the records it read,
// projection matrices as FITS files, configuration nodes and a reader of a telemetry queue (what
// the field-stabilization chain's tests watch on a loaded host: fsChainTestSupport.hpp).
// Every wait is bounded and says what it saw when it gives up.
#pragma once

#include "controllerPeerAnswers.hpp"

#include "configng/configDocument.hpp"
#include "configng/configNode.hpp"
#include "fenwa/quilp.hpp"
#include "fenwa/udpSocket.hpp"
#include "sek/config.hpp"
#include "shmif/shmBoost.hpp"
#include "shmif/shmIf.hpp"
#include "shmif/shmRt.hpp"
#include "vorn/common/fits.hpp"
#include "vorn/testing/testSupport.hpp"
#include "zarnlib/dataSyncManager.hpp"
#include "zarnlib/resamplerManager.hpp"
#include "zarnlib/runtimeMonitor.hpp"
#include "zarnlib/vornTelescopeStateManager.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifndef VORN_CONTROLLER_PEER
#error "VORN_CONTROLLER_PEER must name the test controller program"
#endif

namespace bridgetest {

using namespace std::chrono_literals;

// A fresh registry prefix, fresh slot and resampler registries and a fresh runtime monitor for one
// test; everything under the prefix is removed afterwards, the process-wide modes put back.
class BridgeEnv {
 public:
  BridgeEnv() : m_prefix(vorn::testing::UniquePrefix()) {
    vorn::common::shmif::ShmIf::Setup(m_prefix);
    sek::Config config("zarn", "ERROR");
    config.CreateDefaultConfig("cfg:\n  resamplers: []\n");
    vorn::zarn::RuntimeMonitor::CreateInstance(config);
    vorn::zarn::ResamplerManager::CreateInstance(config, "resamplers");
    vorn::zarn::DataSyncManager::CreateInstance();
  }
  ~BridgeEnv() {
    vorn::zarn::VornTelescopeStateManager::SetCurrentControlMode(vorn::defs::VornControlMode::TEL_DRIVEN);
    vorn::zarn::VornTelescopeStateManager::SetActiveCameraFS(vorn::defs::Camera::IMG_GP1);
    vorn::zarn::DataSyncManager::CreateInstance();
    vorn::common::shmif::ShmIf::Teardown();
    vorn::testing::RemoveShmUnder(m_prefix);
  }
  const std::string& Prefix() const { return m_prefix; }
  std::string Dir() const { return m_dir.Path().string(); }

 private:
  std::string m_prefix;
  vorn::testing::TempDir m_dir;
};

// The test controller in a child process. Stop ends it cleanly (SIGTERM: its endpoints detach);
// Kill ends it as a crash would (SIGKILL: its reader stays registered).
class Peer {
 public:
  // kind "fs" or "hesp"; options as the program takes them.
  Peer(const BridgeEnv& env, const std::string& kind, const std::string& name, std::vector<std::string> options = {})
      : Peer(env.Prefix(), env.Dir(), kind, name, std::move(options)) {}
  // The controller on the topics of a registry prefix of the caller's (the system test's bare
  // names), its log files in dir.
  Peer(const std::string& prefix, const std::string& dir, const std::string& kind, const std::string& name,
       std::vector<std::string> options = {})
      : m_log(dir + "/" + name + ".log") {
    m_args = {VORN_CONTROLLER_PEER, prefix, kind, m_log};
    m_args.insert(m_args.end(), options.begin(), options.end());
    for (auto& a : m_args) m_argv.push_back(a.data());
    m_argv.push_back(nullptr);
    // The argument list is ready before the fork: the child only calls execv.
    char* const* argv = m_argv.data();
    m_child.emplace([argv] {
      execv(argv[0], argv);
      return 127;
    });
  }
  ~Peer() { Stop(); }

  // Waits until both endpoints are attached; the TAI time of attachment (ns), or empty.
  std::optional<std::int64_t> WaitReady(std::chrono::milliseconds timeout = 5s) const {
    std::optional<std::int64_t> attached;
    vorn::testing::WaitFor(
        [&] {
          std::ifstream f(m_log + ".ready");
          long long t = 0;
          if (f >> t) attached = t;
          return attached.has_value();
        },
        timeout);
    return attached;
  }

  // The records the controller read so far, in order.
  template <class Record>
  std::vector<Record> Records(const std::string& suffix = "") const {
    std::ifstream f(m_log + suffix, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<Record> records(bytes.size() / sizeof(Record));
    if (!records.empty()) std::memcpy(records.data(), bytes.data(), records.size() * sizeof(Record));
    return records;
  }
  // The TAI times (ns) at which the controller read them.
  std::vector<std::int64_t> ReadTimes() const { return Records<std::int64_t>(".times"); }
  // Waits until the controller has read at least n records.
  template <class Record>
  bool WaitRecords(std::size_t n, std::chrono::milliseconds timeout = 5s) const {
    return vorn::testing::WaitFor([&] { return Records<Record>().size() >= n; }, timeout);
  }

  // After Stop: the answers the controller could not place (no reader, or not taken within 100 ms);
  // empty when it did not end cleanly.
  std::optional<long long> Unplaced() const {
    std::ifstream f(m_log + ".unplaced");
    long long n = 0;
    if (f >> n) return n;
    return std::nullopt;
  }

  void Stop() {
    if (!m_child) return;
    m_child->Kill(SIGTERM);
    m_child->Wait(5s);
    m_child.reset();
  }
  // The controller's pid, 0 once it was stopped or killed.
  pid_t Pid() const { return m_child ? m_child->Pid() : 0; }
  void Kill() {
    if (!m_child) return;
    m_child->Kill(SIGKILL);
    m_child->Wait(5s);
    m_child.reset();
  }

 private:
  std::string m_log;
  std::vector<std::string> m_args;
  std::vector<char*> m_argv;
  std::optional<vorn::testing::ChildProcess> m_child;
};

// A look at a single-slot segment's counters, for a test that checks what was written and taken.
// It counts itself as a user of the segment, neither as its reader nor as its writer.
class SegmentView : public vorn::common::shmif::ShmBaseRT {
 public:
  explicit SegmentView(const std::string& topic) { OpenTopic(vorn::common::shmif::ShmIf(), topic); }
  // Samples written, and the last one a reader consumed (write_seq, consumed_seq).
  std::uint64_t Written() { return std::atomic_ref(Header()->write_seq).load(); }
  std::uint64_t Consumed() { return std::atomic_ref(Header()->consumed_seq).load(); }
};

// A float matrix of naxis2 rows of naxis1 values, value(row, column) small whole numbers, so that
// projections are exact in single precision.
inline float MatrixValue(std::size_t row, std::size_t column) {
  return static_cast<float>(static_cast<int>((row * 7 + column * 3) % 11) - 5);
}
inline std::vector<float> Matrix(std::size_t naxis1, std::size_t naxis2) {
  std::vector<float> m(naxis1 * naxis2);
  for (std::size_t r = 0; r < naxis2; ++r) {
    for (std::size_t c = 0; c < naxis1; ++c) m[r * naxis1 + c] = MatrixValue(r, c);
  }
  return m;
}
// Writes the matrix as a FITS primary image of the given BITPIX (FLOAT_IMG or DOUBLE_IMG).
inline std::string WriteMatrix(const std::string& path, std::size_t naxis1, std::size_t naxis2,
                               int bitpix = FLOAT_IMG) {
  using vorn::common::Fits;
  const auto values = Matrix(naxis1, naxis2);
  const auto handle = Fits::FitsFileWrite(path, true);
  if (bitpix == DOUBLE_IMG) {
    const std::vector<double> d(values.begin(), values.end());
    Fits::WriteImgPriv(handle, d.data(), d.size(), DOUBLE_IMG, TDOUBLE, {naxis1, naxis2});
  } else {
    Fits::WriteImgPriv(handle, values.data(), values.size(), FLOAT_IMG, TFLOAT, {naxis1, naxis2});
  }
  return path;
}

// A unit's configuration node from the YAML of its map.
inline juv::configng::PykConfigInstanceNode Node(const std::string& yaml) {
  return juv::configng::PykConfigDocument::FromText("unit:\n" + yaml).Instances()["unit"];
}

inline hirlo::Hirlo::time_point Tp(std::int64_t ns) { return hirlo::Hirlo::time_point(hirlo::Hirlo::duration(ns)); }

// Builds and starts a bridge; stops it when it goes.
template <class Bridge>
struct Running {
  explicit Running(const std::string& yaml) : bridge(Node(yaml)) {
    auto started = bridge.Start();
    if (started.wait_for(5s) != std::future_status::ready) throw std::runtime_error("bridge did not start in 5 s");
    started.get();
  }
  ~Running() { bridge.Stop(); }
  Bridge bridge;
};

// Takes every message waiting in a telemetry queue (the reader is made before the bridge writes).
template <class Metric>
class QueueReader {
 public:
  explicit QueueReader(const std::string& topic) : m_reader(m_registry, topic) {}
  std::vector<Metric> Drain() {
    std::vector<Metric> out;
    Metric m{};
    while (m_reader.TimedReceive(&m, 0us)) out.push_back(m);
    return out;
  }

 private:
  vorn::common::shmif::ShmIf m_registry;
  vorn::common::shmif::ShmReaderBoost m_reader;
};

// A quilp listener on a port of 127.0.0.1 chosen by the system, for the diagnostic streams.
struct QuilpListener {
  QuilpListener() : socket(Config(), nullptr), receiver(QuilpConfig(), socket, nullptr) {}
  static fenwa::v1::UdpRxSocket::Config Config() {
    fenwa::v1::UdpRxSocket::Config c;
    c.ip.listen = fenwa::v1::Ipv4("127.0.0.1");
    return c;
  }
  static fenwa::v1::quilp::Receiver::Config QuilpConfig() {
    fenwa::v1::quilp::Receiver::Config c;
    c.num_frames = 1;
    return c;
  }
  // The "diagnostic_streams" entry of a unit that sends here.
  std::string Streams() const {
    return "  diagnostic_streams:\n    - {ip_dest: 127.0.0.1, udp_dest: " + std::to_string(socket.LocalPort()) +
           ", quilp_topic: 3}\n";
  }
  fenwa::v1::UdpRxSocket socket;
  fenwa::v1::quilp::Receiver receiver;
};

}  // namespace bridgetest
