// Helpers of the LibMain tests: configurations built from unit nodes, and test units of the thread
// base whose start behaviour a test chooses.
#pragma once

#include "zarnlib/libMain.hpp"
#include "zarnlib/zarnThread.hpp"

#include "configng/configDocument.hpp"
#include "hirlo/hirlo.hpp"
#include "sek/config.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

namespace libtest {

// A node block written two-space indented under "cfg:" (as the unit tests' helpers write them)
// turned into one element of a sequence at the given indentation.
inline std::string Item(const std::string& block, int indent) {
  std::istringstream in(block);
  std::string line, out;
  bool first = true;
  while (std::getline(in, line)) {
    if (line.rfind("  ", 0) == 0) line.erase(0, 2);
    out += std::string(indent, ' ') + (first ? "- " : "  ") + line + "\n";
    first = false;
  }
  return out;
}

// A configuration whose instance document is "cfg:" followed by the text.
inline std::unique_ptr<sek::Config> Config(const std::string& cfgBody) {
  auto config = std::make_unique<sek::Config>("zarn", "ERROR");
  config->CreateDefaultConfig("cfg:\n" + cfgBody);
  return config;
}

// A unit of the thread base that starts as the test says and runs until it is stopped.
class TestUnit : public vorn::zarn::Thread {
 public:
  enum class Start { Reports, NeverReports, Throws, Returns };

  TestUnit(const std::string& name, Start start)
      : Thread(name, juv::configng::PykConfigDocument::FromText("cfg: {busy: false}").Instances()["cfg"], "test unit"),
        m_start(start) {}
  ~TestUnit() override { Stop(); }

  void Work(std::promise<void>& started) override {
    switch (m_start) {
      case Start::Reports:
        started.set_value();
        break;
      case Start::Throws:
        throw std::runtime_error(GetName() + " cannot start");
      case Start::Returns:
        return;
      case Start::NeverReports:
        break;
    }
    running.store(true);
    while (WaitUntil(hirlo::Hirlo::now() + std::chrono::milliseconds(5))) {
    }
    ended.store(true);
  }

  std::atomic<bool> running{false};  // Work entered its loop
  std::atomic<bool> ended{false};    // Work left its loop because the unit was stopped

 private:
  Start m_start;
};

// LibMain with the test's own units in its map.
class TestLibMain : public vorn::zarn::LibMain {
 public:
  using LibMain::LibMain;
  using LibMain::StoreThread;
};

}  // namespace libtest
