// Cyclone DDS's own messages (a configuration it refuses, a network fault) go into the program's log
// on the logger "dds", through the output queue, and never straight to standard error.
#include "ddsTestSupport.hpp"
#include "skolt/logCapture.hpp"
#include "skolt/logger.hpp"
#include "skolt/outputQueue.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

namespace vorn_cycloneMessages_test {
namespace {

using namespace std::chrono_literals;

TEST(CycloneMessages, AConfigurationCycloneRefusesIsSaidInTheLogOnTheLoggerDds) {
  vorn::common::LogCapture capture;
  auto& output = vorn::common::ProcessOutput();
  ASSERT_TRUE(output.Flush(5s));
  // Standard error into a file for the time of the call: what Cyclone would write there itself.
  vorn::testing::TempDir dir;
  const auto errFile = dir.Path() / "stderr";
  const int file = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  const int saved = ::dup(2);
  ::dup2(file, 2);
  ::close(file);
  auto properties = vorn::testing::LoopbackDdsProperties("cyclone_messages_test");
  properties["dds.config"] = "<CycloneDDS><Domain><Bogus/></Domain></CycloneDDS>";
  properties["dds.domain.id"] = "211";  // a domain of its own
  bool refused = false;
  try {
    juv::wyv::loadWyv("dds", properties);
  } catch (const juv::wyv::WyvException&) {
    refused = true;
  }
  const bool flushed = output.Flush(5s);  // the log's lines are on standard error too
  ::dup2(saved, 2);
  ::close(saved);
  ASSERT_TRUE(refused) << "Cyclone took a configuration with an unknown element";
  ASSERT_TRUE(flushed);

  // (Cyclone writes a line of its own in pieces, the start of a line of another category perhaps
  // before it, as it would on standard error.)
  const std::string text = "config: //CycloneDDS/Domain: Bogus: unknown element";
  bool onDds = false;
  for (const auto& r : capture.Records()) {
    onDds = onDds || (r.level == vorn::common::kErrorLevel && r.logger == "dds" && r.message.rfind("Cyclone DDS: ", 0) == 0 &&
                      r.message.find(text) != std::string::npos);
  }
  EXPECT_TRUE(onDds) << capture.Dump();
  std::ifstream in(errFile);
  for (std::string line; std::getline(in, line);) {
    if (line.find("Bogus") == std::string::npos) continue;
    EXPECT_NE(line.find(", dds"), std::string::npos) << "written past the log: " << line;
  }
}

}  // namespace
}  // namespace vorn_cycloneMessages_test
