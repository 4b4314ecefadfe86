// A stand-in of the network-interface service's "StdCmds" and "ZarnCmds" on a free port of
// 127.0.0.1, for the tests of the supervisor's service client and of the actions that call it.
//
// Every command is noted and answered "<command> reply", or with the text set for its name in
// `replies`; the first `failStatus` GetStatus calls fail; the command named by SetZarnError fails
// with the interface's error; the command named by SetSilent is never answered. Each call notes the
// wait its request carried as its handler saw it (Waited); HoldNext makes the next call hold the
// server's I/O thread until Release (30 s at most), as a stopped process holds it. When each
// GetStatus came, a failed one too, is kept (StatusTimes).
//
// Threads: the server's I/O thread answers; the test's thread sets the fields and reads the calls.
#pragma once

#include "stdif/stdCmds.hpp"
#include "vorn/testing/testSupport.hpp"
#include "wyv/rr/errors.hpp"
#include "wyv/rr/requestWait.hpp"
#include "wyv/rr/server.hpp"
#include "zarnif/zarnCmds.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vornsup_test {

inline juv::wyv::future<std::string> Ready(std::string text) { return boost::make_ready_future(std::move(text)); }

// The state shared by the stand-ins of the service's two command services.
class FakeZarn {
 public:
  std::atomic<int> failStatus{0};

  // The command that fails with the interface's error / is never answered from now on (empty:
  // none).
  void SetZarnError(const std::string& name) {
    std::lock_guard lock(m_mutex);
    m_zarnError = name;
  }
  void SetSilent(const std::string& name) {
    std::lock_guard lock(m_mutex);
    m_silent = name;
  }

  // The reply of the command `name` from now on.
  void SetReply(const std::string& name, const std::string& reply) {
    std::lock_guard lock(m_mutex);
    m_replies[name] = reply;
  }

  std::vector<std::string> Calls() {
    std::lock_guard lock(m_mutex);
    return m_calls;
  }
  // How long the caller of the last call of that name still waited when its handler ran, in ms;
  // "none" for a request without a wait; empty when none came.
  std::string Waited(const std::string& name) {
    std::lock_guard lock(m_mutex);
    const auto it = m_waited.find(name);
    return it == m_waited.end() ? std::string() : it->second;
  }
  // The next call holds the server's I/O thread until Release before it is answered; Holding says
  // when it does.
  void HoldNext() {
    std::lock_guard lock(m_mutex);
    m_hold = true;
    m_released = false;
  }
  bool Holding() {
    std::lock_guard lock(m_mutex);
    return m_holding;
  }
  void Release() {
    std::lock_guard lock(m_mutex);
    m_released = true;
    m_changed.notify_all();
  }
  // When each GetStatus came (the steady clock), those that failed too.
  std::vector<std::chrono::steady_clock::time_point> StatusTimes() {
    std::lock_guard lock(m_mutex);
    return m_statusTimes;
  }
  void NoteStatus() {
    std::lock_guard lock(m_mutex);
    m_statusTimes.push_back(std::chrono::steady_clock::now());
  }

  // The calls but GetStatus and GetControlMode, which a supervisor's service watch and the
  // keep-alive of its service client ask every 250 ms while Operational.
  std::vector<std::string> Commands() {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> commands;
    for (const auto& call : m_calls) {
      if (call != "GetStatus" && call != "GetControlMode") commands.push_back(call);
    }
    return commands;
  }

  juv::wyv::future<std::string> Answer(const std::string& call) {
    const std::string name = call.substr(0, call.find(' '));
    std::unique_lock lock(m_mutex);
    if (std::exchange(m_hold, false)) {
      // The server stands still meanwhile. Bounded, so that a failing test ends.
      m_holding = true;
      m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return m_released; });
      m_holding = false;
    }
    m_calls.push_back(call);
    const auto left = juv::wyv::rr::CurrentRequestWait().Left();
    m_waited[name] = left ? std::to_string(left->count()) : "none";
    if (name == m_zarnError) {
      lock.unlock();
      throw zarnif::ZarnException("refused: " + call);
    }
    if (name == m_silent) {
      auto pending = std::make_shared<juv::wyv::promise<std::string>>();
      m_pending.push_back(pending);
      return pending->get_future();
    }
    const auto reply = m_replies.find(name);
    return Ready(reply != m_replies.end() ? reply->second : call + " reply");
  }

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_calls;                 // guarded by m_mutex
  std::vector<std::chrono::steady_clock::time_point> m_statusTimes;  // guarded by m_mutex
  std::map<std::string, std::string> m_replies;     // guarded by m_mutex
  std::string m_zarnError;                          // guarded by m_mutex
  std::string m_silent;                             // guarded by m_mutex
  std::map<std::string, std::string> m_waited;      // guarded by m_mutex
  bool m_hold = false;                              // guarded by m_mutex
  bool m_holding = false;                           // guarded by m_mutex
  bool m_released = false;                          // guarded by m_mutex
  std::condition_variable m_changed;
  std::vector<std::shared_ptr<juv::wyv::promise<std::string>>> m_pending;  // I/O thread only
};

class FakeStdCmds : public stdif::AsyncStdCmds {
 public:
  explicit FakeStdCmds(std::shared_ptr<FakeZarn> fake) : m_fake(std::move(fake)) {}
  juv::wyv::future<std::string> Init() override { return m_fake->Answer("Init"); }
  juv::wyv::future<std::string> Enable() override { return m_fake->Answer("Enable"); }
  juv::wyv::future<std::string> Disable() override { return m_fake->Answer("Disable"); }
  juv::wyv::future<std::string> Stop() override { return m_fake->Answer("Stop"); }
  juv::wyv::future<std::string> Exit() override { return m_fake->Answer("Exit"); }
  juv::wyv::future<std::string> GetStatus() override {
    m_fake->NoteStatus();
    if (m_fake->failStatus.fetch_sub(1) > 0) throw stdif::StdException("not yet");
    return m_fake->Answer("GetStatus");
  }

 private:
  std::shared_ptr<FakeZarn> m_fake;
};

class FakeZarnCmds : public zarnif::AsyncZarnCmds {
 public:
  explicit FakeZarnCmds(std::shared_ptr<FakeZarn> fake) : m_fake(std::move(fake)) {}
  juv::wyv::future<std::string> Handover() override { return m_fake->Answer("Handover"); }
  juv::wyv::future<std::string> StartGuiding(std::uint8_t value) override {
    return m_fake->Answer(fmt::format("StartGuiding {}", value));
  }
  juv::wyv::future<std::string> SetCRef(const std::shared_ptr<const vorntypes::RefPos>& r) override {
    return m_fake->Answer(fmt::format("SetCRef {} {} {} {}", r->getRefPosX(), r->getRefPosY(), r->getCentBoxWidth(),
                                      r->getCentBoxHeight()));
  }
  juv::wyv::future<std::string> SetCOpt(const std::shared_ptr<const vorntypes::CentOpt>& o) override {
    return m_fake->Answer(fmt::format("SetCOpt {} {} {}", o->getOption(), o->getThreshold(), o->getNumBrightestPixels()));
  }
  juv::wyv::future<std::string> SetMode(const std::shared_ptr<const vorntypes::VornMode>& m) override {
    return m_fake->Answer(
        fmt::format("SetMode {} {}", static_cast<int>(m->getCtrlMode()), static_cast<int>(m->getCamera())));
  }
  juv::wyv::future<std::string> GetCRef() override { return m_fake->Answer("GetCRef"); }
  juv::wyv::future<std::string> GetCOpt() override { return m_fake->Answer("GetCOpt"); }
  juv::wyv::future<std::string> GetControlMode() override { return m_fake->Answer("GetControlMode"); }
  juv::wyv::future<std::string> GetActiveCameraFs() override { return m_fake->Answer("GetActiveCameraFs"); }
  juv::wyv::future<std::string> EnableGPCentering() override { return m_fake->Answer("EnableGPCentering"); }
  juv::wyv::future<std::string> DisableGPCentering() override { return m_fake->Answer("DisableGPCentering"); }
  juv::wyv::future<std::string> GetConfig() override { return m_fake->Answer("GetConfig"); }

 private:
  std::shared_ptr<FakeZarn> m_fake;
};

// A server of both services at a free port (or at the endpoint given), as "StdCmds" and "ZarnCmds"
// of one endpoint.
struct ServedZarn {
  explicit ServedZarn(std::string at = fmt::format("hmq.rr://127.0.0.1:{}/", vorn::testing::FreeTcpPort()))
      : endpoint(std::move(at)), server(endpoint) {
    server.RegisterService("StdCmds", std::make_shared<FakeStdCmds>(fake));
    server.RegisterService("ZarnCmds", std::make_shared<FakeZarnCmds>(fake));
  }
  std::shared_ptr<FakeZarn> fake = std::make_shared<FakeZarn>();
  std::string endpoint;
  juv::wyv::rr::Server server;
};

}  // namespace vornsup_test
