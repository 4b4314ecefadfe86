// A supervisor data context in the test's process with a configuration file and an online database
// of the test's own, and the reading of points from that database.
#pragma once

#include "vornsup/dataContext.hpp"

#include "pesk/pykPesk.hpp"
#include "skolt/outputQueue.hpp"
#include "stdif/stdCmds.hpp"
#include "vorn/testing/program.hpp"
#include "vorn/testing/testSupport.hpp"
#include "vornTopics/vornTopics.hpp"
#include "wyv/dds/ddsWyv.hpp"
#include "wyv/ps/qos.hpp"
#include "wyv/ps/subscriber.hpp"
#include "wyv/rr/qos.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <vector>
#include <chrono>
#include <string>

namespace vornsup_test {

inline constexpr const char* kPrefix = "pyk.pesk:///juv/cs/vorn/";

// What `print` printed to standard output: the program's printed lines go through the process's
// output queue (skolt/outputQueue.hpp), whose writer is waited for (5 s at most) before and after.
inline std::string Printed(const std::function<void()>& print) {
  if (!vorn::common::ProcessOutput().Flush(std::chrono::seconds(5))) ADD_FAILURE() << "earlier lines not written";
  ::testing::internal::CaptureStdout();
  print();
  if (!vorn::common::ProcessOutput().Flush(std::chrono::seconds(5))) ADD_FAILURE() << "the lines not written in 5 s";
  return ::testing::internal::GetCapturedStdout();
}

// The supervisor's shared-memory functions ("cfg/shmifenabled_<name>"): the eleven telemetry topics
// it reads once Enabled, and the command functions whose 0 makes them simulated.
inline constexpr const char* kSharedMemoryFunctions[] = {
    "vorn_performance", "vorn_state",   "wavefront",     "m4_registration", "tuning_tools_disturbance",
    "tuning_tools_recording", "zarn_telem", "fs_in_telem", "fs_out_telem", "hesp_in_telem",
    "hesp_out_telem",   "m1_offload",   "telif",         "block_control",   "tel_guiding",
    "ao_cmd_switch"};
// Every shared-memory function off, for tests that Enable without opening the supervisor's bare
// topic names: as "cfg" lines (in process) and as "-s" settings (the program).
inline std::string NoSharedMemoryLines() {
  std::string lines;
  for (const char* name : kSharedMemoryFunctions) lines += std::string("  shmifenabled_") + name + ": 0\n";
  return lines;
}
inline std::vector<std::string> NoSharedMemorySettings() {
  std::vector<std::string> settings;
  for (const char* name : kSharedMemoryFunctions) settings.push_back(std::string("cfg/shmifenabled_") + name + "=0");
  return settings;
}

// The scheduler state of a process as /proc shows it: "Z" for a zombie, another state letter for
// a live process, empty when the pid is gone.
using vorn::testing::ProcessState;

// The launch keys with nothing to launch: Enable only connects a simulated service client.
inline std::string NoLaunchLines() {
  return "  vorn_start_command: \"\"\n  vorn_start_params: \"\"\n  vorn_start_script: \"\"\n"
         "  vorn_start_nwcfg: \"\"\n";
}

inline juv::wyv::rr::qos::QosList ReplyTime(std::chrono::milliseconds time) {
  return {std::make_shared<juv::wyv::rr::qos::ReplyTime>(time)};
}

// Waits until the program serving "StdCmds" at the endpoint answers GetStatus; false when the
// program ended or 10 s passed.
inline bool WaitServing(const std::string& endpoint, vorn::testing::Program& program) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    try {
      stdif::StdCmdsSync(endpoint + "StdCmds", ReplyTime(std::chrono::milliseconds(200))).GetStatus();
      return true;
    } catch (const std::exception&) {
      if (program.Wait(std::chrono::milliseconds(1)) != -1) return false;
    }
  }
  return false;
}

// Every DDS participant of the test process (and of its child processes) on loopback unicast.
inline void UseLoopbackDds() { ::setenv("CYCLONEDDS_URI", juv::wyv::dds::LoopbackUnicastConfig().c_str(), 1); }

// A subscriber of the registered "dds" binding on endpoint + topic.
template <class T>
std::unique_ptr<juv::wyv::ps::Subscriber<T>> Subscribe(const std::string& endpoint, const char* topic) {
  return juv::wyv::PykFactory::getInstance().getSubscriber<T>(endpoint + topic, juv::wyv::ps::qos::QoS::DEFAULT, {});
}
// What arrives within 5 s (at least one sample, else a test failure).
template <class T>
std::vector<std::shared_ptr<T>> ReadSome(juv::wyv::ps::Subscriber<T>& subscriber) {
  auto samples = subscriber.read(std::chrono::milliseconds(5000));
  if (samples.empty()) ADD_FAILURE() << subscriber.getTopic() << ": no sample within 5 s";
  return samples;
}

// Subscribers of the eight topics of one endpoint.
struct TopicReaders {
  template <class T>
  using Reader = std::unique_ptr<juv::wyv::ps::Subscriber<T>>;
  explicit TopicReaders(const std::string& endpoint)
      : status(Subscribe<vornif::VornStatusTel>(endpoint, "VORN_STATUS")),
        perf(Subscribe<vornif::VornPerformanceTel>(endpoint, "VORN_PERF")),
        controlPerf(Subscribe<vornif::VornPerformanceControl>(endpoint, "VORN_CONTROL_PERF")),
        nwPerf(Subscribe<vornif::VornNetworkPerformanceTel>(endpoint, "VORN_NW_PERF")),
        fsIn(Subscribe<vorntypes::FieldStablizationTopicIn>(endpoint, "VORN_FS_IN")),
        fsOut(Subscribe<vorntypes::FieldStablizationTopicOut>(endpoint, "VORN_FS_OUT")),
        hespIn(Subscribe<vorntypes::HespTopicIn>(endpoint, "VORN_HESP_IN")),
        hespOut(Subscribe<vorntypes::HespTopicOut>(endpoint, "VORN_HESP_OUT")) {}
  Reader<vornif::VornStatusTel> status;
  Reader<vornif::VornPerformanceTel> perf;
  Reader<vornif::VornPerformanceControl> controlPerf;
  Reader<vornif::VornNetworkPerformanceTel> nwPerf;
  Reader<vorntypes::FieldStablizationTopicIn> fsIn;
  Reader<vorntypes::FieldStablizationTopicOut> fsOut;
  Reader<vorntypes::HespTopicIn> hespIn;
  Reader<vorntypes::HespTopicOut> hespOut;
};

class DataContextFixture : public ::testing::Test {
 protected:
  // A data context whose configuration file holds these lines below "cfg" (each indented by two
  // blanks), the test's database and, unless the lines name one, no publish/subscribe; loaded as
  // the program's start loads it (the file, then UpdateDb).
  std::unique_ptr<vorn::app::DataContext> Make(const std::string& cfgLines, bool withPubSub = false) {
    auto dc = std::make_unique<vorn::app::DataContext>();
    const auto path = dir.Path() / ("config" + std::to_string(++files) + ".yaml");
    std::ofstream(path) << "cfg:\n  pesk_db: " << address << "\n  localsim: 1\n"
                        << (withPubSub ? "  ps_endpoint: " + endpoint + "\n" : std::string("  ps_endpoint: \"\"\n"))
                        << cfgLines;
    dc->SetConfigParamString("cfg/filename", path.string());
    dc->GetConfig().LoadConfig(path.string());
    dc->UpdateDb();
    return dc;
  }
  // The stored record of kPrefix + path; an empty type when there is none. A read that the database
  // did not answer within its deadline (a loaded host's slow file) is asked again, for up to 10 s;
  // then its failure passes to the test.
  juv::pesk::PykPeskRecord Record(const std::string& path) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (true) {
      try {
        return client->ReadRecord(network::uri(kPrefix + path));
      } catch (const juv::pesk::PykPeskUnavailable&) {
        if (std::chrono::steady_clock::now() >= until) throw;
      }
    }
  }
  // Until the data context's point writer holds no job: the points that the database did not take
  // at once (the launch points, on a loaded host where a write missed its deadline) wait for it and
  // are written each second; read before, they would show what was there before.
  void WaitForPointWriter(vorn::app::DataContext& dc) {
    const auto writer = dc.GetPeskInterface().GetPointWriter();
    EXPECT_TRUE(writer->Drain(std::chrono::seconds(10)))
        << writer->Waiting() << " jobs of the point writer were still waiting after 10 s";
  }
  std::string Value(const std::string& path) {
    const auto record = Record(path);
    return record.type.empty() ? "(none)" : record.value;
  }

  vorn::testing::TempDir dir;
  std::string address = (dir.Path() / "pesk.db").string();
  std::string endpoint = "dds.ps:///" + vorn::testing::UniquePrefix();
  std::shared_ptr<juv::pesk::PykPesk> client = std::make_shared<juv::pesk::PykPesk>(address);
  int files = 0;
};

}  // namespace vornsup_test
