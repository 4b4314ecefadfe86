// A supervisor data context in the test's process with a configuration file and an online database
// of the test's own, and the reading of points from that database.
#pragma once

#include "vornsup/dataContext.hpp"

#include "pesk/pykPesk.hpp"
#include "vorn/testing/testSupport.hpp"
#include "wyv/dds/ddsWyv.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

namespace vornsup_test {

inline constexpr const char* kPrefix = "pyk.pesk:///juv/cs/vorn/";

// Every DDS participant of the test process (and of its child processes) on loopback unicast.
inline void UseLoopbackDds() { ::setenv("CYCLONEDDS_URI", juv::wyv::dds::LoopbackUnicastConfig().c_str(), 1); }

class DataContextFixture : public ::testing::Test {
 protected:
  // A data context whose configuration file holds these lines below "cfg" (each indented by two
  // blanks), the test's database and, unless the lines name one, no publish/subscribe.
  std::unique_ptr<vorn::app::DataContext> Make(const std::string& cfgLines, bool withPubSub = false) {
    auto dc = std::make_unique<vorn::app::DataContext>();
    const auto path = dir.Path() / ("config" + std::to_string(++files) + ".yaml");
    std::ofstream(path) << "cfg:\n  pesk_db: " << address << "\n  localsim: 1\n"
                        << (withPubSub ? "  ps_endpoint: " + endpoint + "\n" : std::string("  ps_endpoint: \"\"\n"))
                        << cfgLines;
    dc->SetConfigParamString("cfg/filename", path.string());
    dc->ReloadConfig();
    return dc;
  }
  // The stored record of kPrefix + path; an empty type when there is none.
  juv::pesk::PykPeskRecord Record(const std::string& path) { return client->ReadRecord(network::uri(kPrefix + path)); }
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
