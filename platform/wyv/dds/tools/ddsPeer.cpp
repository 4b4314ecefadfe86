// A DDS peer in a process of its own, for the tests and benchmarks of the binding (a process forked
// from one that runs DDS cannot use DDS itself).
//
//   wyv-dds-peer publish <uri> <seconds> <centering_err_x>
//       publishes a VornPerformanceTel every 10 ms for the given time
//   wyv-dds-peer echo <in uri> <out uri> <seconds>
//       publishes every VornPerformanceTel read on <in uri> back on <out uri>, for the given time
//   wyv-dds-peer status <uri> <count> <seconds>
//       prints the state text of every VornStatusTel read on <uri>, one line each, until <count>
//       were read (exit 0) or the time passed (exit 1)
//   wyv-dds-peer simcent <uri> <seconds> <entries> [<domain>]
//       publishes SimCentErrors for the given time, alternately a small one (every sequence of one
//       entry, x 1) and, 10 ms later, a large one (every sequence of <entries> entries, x 2), which
//       stays the newest for 100 ms, in the DDS domain given (default 0)
//   wyv-dds-peer participant [<count>]
//       makes <count> (1) participants of the binding, each with Cyclone's own configuration
//       (CYCLONEDDS_URI), all alive together, and ends
// All but "participant" use the loopback unicast configuration; all exit 0, or 2 on an error.
#include "vornTopics/vornTopics.hpp"

#include "gzo/defaults.hpp"
#include "wyv/dds/ddsWyv.hpp"
#include "wyv/ps/publisher.hpp"
#include "wyv/ps/subscriber.hpp"

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <memory>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using juv::wyv::PykFactory;
using juv::wyv::ps::qos::QoS;

int main(int argc, char** argv) try {
  const std::string mode = argc > 1 ? argv[1] : "";
  auto properties = gzo::defaults::GetDefaultWyvPropertiesForDds("wyv_dds_peer", "", "", "");
  if (mode == "participant" && (argc == 2 || argc == 3)) {
    const int count = argc == 3 ? std::stoi(argv[2]) : 1;
    std::vector<std::shared_ptr<juv::wyv::Wyv>> participants;
    for (int i = 0; i < count; ++i) participants.push_back(juv::wyv::loadWyv("dds", properties));
    std::printf("participant made\n");
    return 0;
  }
  properties["dds.config"] = juv::wyv::dds::LoopbackUnicastConfig();
  if (mode == "simcent" && argc == 6) properties["dds.domain.id"] = argv[5];
  auto binding = juv::wyv::loadWyv("dds", properties);
  PykFactory::getInstance().registerWyv("dds", binding);
  auto& factory = PykFactory::getInstance();
  if (mode == "publish" && argc == 5) {
    auto publisher = factory.getPublisher<vornif::VornPerformanceTel>(argv[2], QoS::DEFAULT, {});
    auto sample = publisher->createDataEntity();
    sample->valid = true;
    sample->centering_err_x = std::stof(argv[4]);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(std::stoi(argv[3]));
    while (std::chrono::steady_clock::now() < end) {
      publisher->publish(sample, 1000);
      std::this_thread::sleep_for(10ms);
    }
    return 0;
  }
  if (mode == "simcent" && (argc == 5 || argc == 6)) {
    auto publisher = factory.getPublisher<vorntypes::SimCentErrors>(argv[2], QoS::DEFAULT, {});
    const auto make = [](float x, std::size_t entries) {
      vorntypes::SimCentErrors s;
      for (auto* seq : {&s.cent_err_gp1, &s.cent_err_gp2, &s.cent_err_gp3, &s.cent_err_pds, &s.wfs_gp1, &s.wfs_gp2,
                        &s.wfs_gp3, &s.wfs_pds}) {
        seq->assign(entries, vorntypes::CentError{x, x, x});
      }
      return s;
    };
    const vorntypes::SimCentErrors samples[] = {make(1.0f, 1), make(2.0f, std::stoul(argv[4]))};
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(std::stoi(argv[3]));
    for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
      publisher->publish(samples[i % 2], 10000);
      // A large sample stays the newest for 100 ms: fragments of it that a loaded receiver lost are
      // sent again before the next sample takes its place in the writer's history of one.
      std::this_thread::sleep_for(i % 2 == 0 ? 10ms : 100ms);
    }
    return 0;
  }
  if (mode == "echo" && argc == 5) {
    auto subscriber = factory.getSubscriber<vornif::VornPerformanceTel>(argv[2], QoS::DEFAULT, {});
    auto publisher = factory.getPublisher<vornif::VornPerformanceTel>(argv[3], QoS::DEFAULT, {});
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(std::stoi(argv[4]));
    while (std::chrono::steady_clock::now() < end) {
      for (const auto& sample : subscriber->read(100)) publisher->publish(sample, 1000);
    }
    return 0;
  }
  if (mode == "status" && argc == 5) {
    auto subscriber = factory.getSubscriber<vornif::VornStatusTel>(argv[2], QoS::DEFAULT, {});
    const int count = std::stoi(argv[3]);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(std::stoi(argv[4]));
    int read = 0;
    while (read < count && std::chrono::steady_clock::now() < end) {
      for (const auto& sample : subscriber->read(100)) {
        std::printf("%s\n", sample->state.c_str());
        std::fflush(stdout);
        ++read;
      }
    }
    return read >= count ? 0 : 1;
  }
  std::fprintf(stderr, "usage: %s publish <uri> <seconds> <x> | echo <in uri> <out uri> <seconds> | status <uri> <count> <seconds> | "
               "simcent <uri> <seconds> <entries> [<domain>] | participant [<count>]\n", argv[0]);
  return 2;
} catch (const std::exception& e) {
  std::fprintf(stderr, "wyv-dds-peer: %s\n", e.what());
  return 2;
}
