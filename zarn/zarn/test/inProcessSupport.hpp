// In-process harness of the service's own classes: a data context with a shared-memory prefix of
// the test's own and its configuration laid over the defaults (an online-database file of the
// test's own), initialised as the framework does, and a state-machine adapter for the publisher.
#pragma once

#include "zarn/dataContext.hpp"

#include "pesk/pykPesk.hpp"
#include "sek/application.hpp"
#include "sek/smAdapter.hpp"
#include "vorn/testing/testSupport.hpp"

#include <fmt/format.h>

#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <memory>
#include <string>

namespace zarntest {

class InProcess {
 public:
  // extra: more lines of the "cfg" block (two-space indented).
  explicit InProcess(const std::string& extra = "") {
    dc.GetConfig().CreateDefaultConfig(fmt::format("cfg:\n  pesk_db: {}\n{}", Db(), extra));
    dc.UpdateDb();
    dc.Initialize();
  }
  ~InProcess() {
    vorn::testing::RemoveShmUnder(prefix);
  }
  std::string Db() const { return (dir.Path() / "pesk.db").string(); }
  static std::string Point(const std::string& name) { return "pyk.pesk:///juv/cs/vorn/zarn/" + name; }

  vorn::testing::TempDir dir;
  const std::string prefix = vorn::testing::UniquePrefix();
  zarn::DataContext dc{prefix};
  boost::asio::io_context io;
  sek::SMAdapter adapter{io};
};

}  // namespace zarntest
