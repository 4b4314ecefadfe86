// The simulated peers of the example configuration config/zarn/config.yaml, for the library's
// end-to-end test and its latency benchmark: the configuration with its ports moved to free ones,
// a corvi camera that sends frames, and the M5 and M4 peers that receive the library's commands
// (the M4 peer answers each command with "am:setpoint_applied", as the mirror does). The
// field-stabilization controller is the test controller process of the bridge tests
// (bridgeTestSupport.hpp). Peers run on threads of their own and record what they saw; every wait
// is bounded.
#pragma once

#include "cameraTestSupport.hpp"
#include "telescopeStreamsSupport.hpp"

#include "fenwa/quilp.hpp"
#include "fenwa/udpSocket.hpp"
#include "hirlo/hirlo.hpp"
#include "sek/config.hpp"
#include "vorn/defs/aoStreamTypes.hpp"
#include "vorn/defs/telescopeStreamTypes.hpp"
#include "vorn/testing/stallWitness.hpp"
#include "vorn/testing/testSupport.hpp"

#include <boost/endian/conversion.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifndef VORN_EXAMPLE_CONFIG
#error "VORN_EXAMPLE_CONFIG must name config/zarn/config.yaml"
#endif
#ifndef VORN_EXAMPLE_DATA_DIR
#error "VORN_EXAMPLE_DATA_DIR must name the folder of the example configuration's FITS data"
#endif

namespace librarytest {

using namespace std::chrono_literals;
using hirlo::Hirlo;
namespace fv = fenwa::v1;

// The example configuration with every "listen_udp" and "udp_dest" moved to a free port of
// 127.0.0.1 (one free port per configured port, so that both ends of a stream still meet). The
// tree may be changed before Make.
class ExampleConfig {
 public:
  ExampleConfig() : m_root(YAML::LoadFile(VORN_EXAMPLE_CONFIG)) { MovePorts(m_root); }

  // The free port that stands for a port of the file.
  int Port(int configured) const {
    const auto it = m_ports.find(configured);
    if (it == m_ports.end()) throw std::out_of_range("no port " + std::to_string(configured) + " in the example");
    return it->second;
  }
  YAML::Node Cfg() { return m_root["cfg"]; }
  // Sets every "send_time_bound" of the file to the text. The outputs refuse a sample whose send
  // instant lies further than that from now, and on a shared, loaded test host a stall of a few
  // milliseconds (at the start, under the sanitizers) is enough for that: a test that checks that
  // nothing sent goes missing widens the bound, so that a late sample is sent late instead.
  void SetSendTimeBounds(const std::string& text) { SetSendTimeBounds(m_root, text); }

  std::unique_ptr<sek::Config> Make() const {
    auto config = std::make_unique<sek::Config>("zarn", "INFO");
    config->CreateDefaultConfig(Text());
    return config;
  }
  // The configuration as YAML text, for a configuration file of the program.
  std::string Text() const {
    YAML::Emitter out;
    out << m_root;
    return out.c_str();
  }

 private:
  void MovePorts(YAML::Node node) {
    if (node.IsMap()) {
      for (auto entry : node) {
        const auto key = entry.first.as<std::string>();
        if ((key == "listen_udp" || key == "udp_dest") && entry.second.IsScalar()) {
          const int configured = entry.second.as<int>();
          auto [it, added] = m_ports.try_emplace(configured, 0);
          if (added) it->second = DistinctFreePort();
          entry.second = it->second;
        } else {
          MovePorts(entry.second);
        }
      }
    } else if (node.IsSequence()) {
      for (auto element : node) MovePorts(element);
    }
  }

  static void SetSendTimeBounds(YAML::Node node, const std::string& text) {
    if (node.IsMap()) {
      for (auto entry : node) {
        if (entry.first.as<std::string>() == "send_time_bound") {
          entry.second = text;
        } else {
          SetSendTimeBounds(entry.second, text);
        }
      }
    } else if (node.IsSequence()) {
      for (auto element : node) SetSendTimeBounds(element, text);
    }
  }

  // A free port not handed out before: the system may offer a released port again.
  int DistinctFreePort() {
    for (;;) {
      const int port = vorn::testing::FreeUdpPort();
      if (m_taken.insert(port).second) return port;
    }
  }

  YAML::Node m_root;
  std::map<int, int> m_ports;
  std::set<int> m_taken;
};

// Points the resource lookup at the example data while it lives.
class ExampleData {
 public:
  ExampleData() {
    if (const char* v = std::getenv("CFGPATH")) m_previous = v;
    ::setenv("CFGPATH", VORN_EXAMPLE_DATA_DIR, 1);
  }
  ~ExampleData() { m_previous ? (void)::setenv("CFGPATH", m_previous->c_str(), 1) : (void)::unsetenv("CFGPATH"); }

 private:
  std::optional<std::string> m_previous;
};

// A corvi camera: 240 x 240 frames of one bright pixel in row 118 on a dark background, 62
// datagrams each.
class CorviCamera {
 public:
  CorviCamera(int port, std::int32_t topic) : m_stream(port, 62, 8, 240 * 240, topic), m_image(240 * 240, 0) {}
  // The TAI times at which a frame's first datagram went out and its last had been handed over.
  struct Sent {
    Hirlo::time_point first, last;
  };
  // Sends frame `id` with the exposure time `exposure` and its bright pixel in column spotX.
  Sent Send(std::uint32_t id, Hirlo::time_point exposure, std::size_t spotX = 121) {
    std::fill(m_image.begin() + 118 * 240, m_image.begin() + 119 * 240, 0);
    m_image[118 * 240 + spotX] = 4000;
    const auto datagrams = m_stream.Make(id, camtest::ExposureBytes(exposure), m_image);
    Sent sent{Hirlo::now(), {}};
    for (const auto& d : datagrams) {
      if (m_dropEvery != 0 && ++m_datagrams % m_dropEvery == 0) {
        ++m_dropped;
        continue;
      }
      m_stream.Send(d);
    }
    sent.last = Hirlo::now();
    return sent;
  }
  // From the next frame on, leaves out every n-th datagram of the stream, counted across frames, as
  // a lossy link would (0 sends every datagram again).
  void DropEvery(std::uint32_t n) {
    m_dropEvery = n;
    m_datagrams = 0;
  }
  // Datagrams left out so far.
  std::uint64_t Dropped() const { return m_dropped; }

 private:
  camtest::BroxStream m_stream;
  std::vector<std::uint16_t> m_image;
  std::uint32_t m_dropEvery = 0;
  std::uint64_t m_datagrams = 0;
  std::uint64_t m_dropped = 0;
};

// What a peer saw of one command: its sample id, the send instant in its header, the TAI time right
// after it arrived, and the steps of the host's TAI clock the peer's process had found by then,
// counted from the peer's construction (hirlo's time bases: the host's clock set, docs/tai-clock.md).
struct Command {
  std::uint32_t id = 0;
  Hirlo::time_point instant{};
  Hirlo::time_point arrival{};
  std::uint32_t steps = 0;
};

// The commands a peer saw are each on the output's send grid (interval 1 ms, the offset given) and
// none arrived before its instant. With inOrder, each came at or after the instant of the one
// before (a command whose instant has passed is sent at once: one handed on late would show here).
// A step of the host's clock moves the instants of the commands then waiting by its size, off the
// grid (docs/tai-clock.md), behind the instant sent before after a step back, and a command on its
// way across a step back arrives, by the new clock, before its instant: these checks are left out
// for the commands that came after the peer found such a step (a NOTE line says how many, and the
// steps); a command that came before any fails the test.
inline void ExpectOnTheirInstants(const std::vector<Command>& commands, std::int64_t offsetNs, const char* peer,
                                  bool inOrder = false) {
  constexpr std::int64_t kMs = 1'000'000;
  SCOPED_TRACE(peer);
  struct Count {
    std::size_t before = 0;  // before the peer found a step of the host's clock
    std::size_t after = 0;   // after it
    std::string first;       // the first before, described
  };
  Count offGrid, early, outOfOrder;
  std::uint32_t steps = 0;
  const auto count = [&](Count& n, std::size_t i, std::int64_t intoMs) {
    const Command& c = commands[i];
    if (c.steps > 0) {
      ++n.after;
    } else if (n.before++ == 0) {
      n.first = fmt::format(" (the first: sample_id {}, the {} of {} commands, {} ns into its millisecond, arrived "
                            "{} ns after its instant)",
                            c.id, i + 1, commands.size(), intoMs,
                            (c.arrival - c.instant).count());
    }
  };
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const Command& c = commands[i];
    steps = std::max(steps, c.steps);
    const std::int64_t intoMs = ((c.instant.time_since_epoch().count() % kMs) + kMs) % kMs;
    if (intoMs != offsetNs) count(offGrid, i, intoMs);
    if (c.arrival < c.instant) count(early, i, intoMs);
    if (i > 0 && c.instant < commands[i - 1].instant) count(outOfOrder, i, intoMs);
  }
  EXPECT_EQ(offGrid.before, 0u) << "commands off their send grid" << offGrid.first;
  EXPECT_EQ(early.before, 0u) << "commands that arrived before their send instant" << early.first;
  if (inOrder) {
    EXPECT_EQ(outOfOrder.before, 0u) << "commands whose instant lies before the instant of the command before"
                                     << outOfOrder.first;
  }
  const std::size_t orderAfter = inOrder ? outOfOrder.after : 0;
  if (offGrid.after + early.after + orderAfter > 0) {
    vorn::testing::NoteHostStalled(
        fmt::format("after_clock_step_{}", peer),
        fmt::format("left out: {} {} command(s) off their send grid, {} arrived before their instant, {} with an "
                    "instant before the one before: they came after the host's TAI clock stepped ({} step(s) found "
                    "by the peer), and the commands then waiting moved with the step",
                    offGrid.after, peer, early.after, orderAfter, steps));
  }
}

// A peer that receives quilp samples of Payload on a port of 127.0.0.1 on its own thread (from
// Start on), records each, and hands it to the command function.
template <class Payload>
class CommandPeer {
 public:
  using OnCommand = std::function<void(const Payload&, const Command&)>;
  CommandPeer(int port, std::uint16_t frames, OnCommand onCommand = {})
      : m_socket(SocketConfig(port), nullptr),
        m_receiver(ReceiverConfig(frames), m_socket, nullptr),
        m_payload(std::make_unique<Payload>()),
        m_onCommand(std::move(onCommand)) {}
  ~CommandPeer() { Stop(); }

  // Call once the whole peer is built.
  void Start() { m_thread = std::thread([this] { Run(); }); }
  void Stop() {
    m_running = false;
    if (m_thread.joinable()) m_thread.join();
  }
  std::vector<Command> Commands() const {
    std::lock_guard lock(m_mutex);
    return m_commands;
  }
  std::size_t Count() const {
    std::lock_guard lock(m_mutex);
    return m_commands.size();
  }
  // Receive errors other than time-outs.
  std::size_t Errors() const { return m_errors; }
  // Frames of a sample already received (same sample id and time) that the receiver dropped: for
  // one-frame samples, commands that repeat an earlier one.
  std::size_t Repeats() const { return m_repeats; }

 private:
  static fv::UdpRxSocket::Config SocketConfig(int port) {
    fv::UdpRxSocket::Config c;
    c.ip.listen = fv::Ipv4("127.0.0.1");
    c.udp.listen = static_cast<std::uint16_t>(port);
    c.rxbuf_size = 4 << 20;
    return c;
  }
  static fv::quilp::Receiver::Config ReceiverConfig(std::uint16_t frames) {
    fv::quilp::Receiver::Config c;
    c.num_frames = frames;
    return c;
  }
  void Run() {
    while (m_running) {
      auto [error, packet] = m_receiver.ReceiveSample(std::as_writable_bytes(std::span(m_payload.get(), 1)), 20ms);
      const hirlo::Reading arrival = Hirlo::Read();
      m_repeats = m_receiver.IgnoredFrames();
      if (error) {
        if (error != std::errc::timed_out) ++m_errors;
        continue;
      }
      const Command c{packet->SampleId(), packet->Timestamp().ToTimePoint(), arrival.now,
                      static_cast<std::uint32_t>(arrival.base.steps - m_startSteps)};
      packet.reset();
      if (m_onCommand) m_onCommand(*m_payload, c);
      std::lock_guard lock(m_mutex);
      m_commands.push_back(c);
    }
  }

  fv::UdpRxSocket m_socket;
  fv::quilp::Receiver m_receiver;
  std::unique_ptr<Payload> m_payload;
  OnCommand m_onCommand;
  const std::uint64_t m_startSteps = Hirlo::StepCount();
  std::atomic<bool> m_running{true};
  std::atomic<std::size_t> m_errors{0};
  std::atomic<std::size_t> m_repeats{0};
  mutable std::mutex m_mutex;  // guards m_commands
  std::vector<Command> m_commands;
  std::thread m_thread;
};

// M5: receives the M5 commands.
class M5Peer : public CommandPeer<vorn::defs::M5Command> {
 public:
  // onCommand: called on the peer's thread for each command received.
  explicit M5Peer(int port, OnCommand onCommand = {}) : CommandPeer(port, 1, std::move(onCommand)) { Start(); }
};

// M4: receives each "am:setpoint" (three frames) and answers it at once with an
// "am:setpoint_applied" of the same sample id, applied now, to the library's M4 input.
class M4Peer : public CommandPeer<vorn::defs::M4Setpoint::Payload> {
 public:
  // onCommand: called on the peer's thread for each command received, after its answer went out.
  M4Peer(int port, int answerPort, OnCommand onCommand = {})
      : CommandPeer(port, 3, [this](const vorn::defs::M4Setpoint::Payload& command, const Command& c) {
          Answer(command, c);
          if (m_onCommand) m_onCommand(command, c);
        }),
        m_answerSource(answerPort, 3),
        m_answer(std::make_unique<vorn::defs::M4SetpointApplied::Payload>()),
        m_onCommand(std::move(onCommand)) {
    Start();
  }
  ~M4Peer() { Stop(); }

 private:
  void Answer(const vorn::defs::M4Setpoint::Payload& command, const Command& c) {
    m_answer->values_be = command.values_be;
    const Hirlo::time_point now = Hirlo::now();
    m_answer->applied_time = now;
    m_answer->tail_be = boost::endian::native_to_big(std::uint64_t{c.id});
    (void)m_answerSource.Send(*m_answer, c.id, now);
  }

  vorn::testing::telescope::QuilpSource m_answerSource;
  std::unique_ptr<vorn::defs::M4SetpointApplied::Payload> m_answer;
  OnCommand m_onCommand;
};

}  // namespace librarytest
