/*
 * Checks that a request for simulated centroids made through SimSourceManager is answered by
 * whatever its simulator member holds: the plain base class, a fake, or nothing. Outputs bundles
 * the four centroid errors and four slope sets, asks through the manager and tells whether
 * anything was written. The tests swap the member of one shared manager instance, so the fixture
 * puts a stub back after each of them.
 */
#include "zarnlib/simSourceManager.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace vorn_simSourceManager_test {
namespace {

using vorn::defs::CentroidError;
using vorn::defs::Slope;
using vorn::defs::WfsTopic;
using vorn::zarn::SimSourceManager;
using vorn::zarn::simulation::CentroidSimulator;

namespace {

// A simulator that answers as it is told and marks what it writes.
class FakeSimulator : public CentroidSimulator {
 public:
  explicit FakeSimulator(bool answer) : m_answer(answer) {}
  bool GetSimCentroids(CentroidError& gp1, CentroidError& gp2, CentroidError& gp3, CentroidError& pds, WfsTopic& w1,
                       WfsTopic& w2, WfsTopic& w3, WfsTopic& w4) override {
    CentroidError* errors[] = {&gp1, &gp2, &gp3, &pds};
    WfsTopic* topics[] = {&w1, &w2, &w3, &w4};
    for (int k = 0; k < 4; ++k) {
      // Each slot gets its own figures, so outputs passed on in the wrong order show up: k = 2
      // writes 1.5 and -0.75 here and x = 2 in its slope set.
      errors[k]->slope = Slope{1000.0, 0.5 * (k + 1), -0.25 * (k + 1)};
      topics[k]->slopes.push_back(Slope{1.0, static_cast<double>(k), 0.0});
    }
    return m_answer;
  }
  bool IsEnabled() override { return true; }

 private:
  bool m_answer;
};

struct Outputs {
  CentroidError e[4];
  WfsTopic w[4];
  bool Ask() { return SimSourceManager::GetSimCentroids(e[0], e[1], e[2], e[3], w[0], w[1], w[2], w[3]); }
  bool Untouched() const {
    for (int k = 0; k < 4; ++k) {
      if (!(e[k].slope == Slope{}) || !w[k].slopes.empty()) return false;
    }
    return true;
  }
};

// Leaves the manager with a stub again, whatever the test did.
class SimSource : public ::testing::Test {
 protected:
  void TearDown() override { SimSourceManager::GetInstance().simulator = std::make_shared<CentroidSimulator>(); }
};

}  // namespace

TEST_F(SimSource, TheStubIsNeverEnabledAndWritesNothing) {
  auto& manager = SimSourceManager::GetInstance();
  ASSERT_NE(manager.simulator, nullptr);
  EXPECT_FALSE(manager.simulator->IsEnabled());
  manager.simulator->ConfigureSim("dds:///SimCentErrors");
  manager.simulator->StartSim();
  EXPECT_FALSE(manager.simulator->IsEnabled());
  Outputs out;
  EXPECT_FALSE(out.Ask());
  EXPECT_TRUE(out.Untouched());
}

TEST_F(SimSource, AnInstalledSimulatorAnswersThroughTheManager) {
  auto& manager = SimSourceManager::GetInstance();
  // The fake writes its marks even when it answers false, so the second pass shows that the
  // manager hands on the answer and the outputs independently.
  for (bool answer : {true, false}) {
    SCOPED_TRACE(answer);
    manager.simulator = std::make_shared<FakeSimulator>(answer);
    Outputs out;
    EXPECT_EQ(out.Ask(), answer);
    for (int k = 0; k < 4; ++k) {
      EXPECT_EQ(out.e[k].slope, (Slope{1000.0, 0.5 * (k + 1), -0.25 * (k + 1)})) << "centroid error " << k;
      // The size must be checked first, since the next line reads element 0.
      ASSERT_EQ(out.w[k].slopes.size(), 1u);
      EXPECT_EQ(out.w[k].slopes[0].x, k) << "slope set " << k;
    }
  }
}

TEST_F(SimSource, AnEmptyMemberAnswersFalse) {
  SimSourceManager::GetInstance().simulator.reset();
  Outputs out;
  EXPECT_FALSE(out.Ask());
  EXPECT_TRUE(out.Untouched());
}

}  // namespace
}  // namespace vorn_simSourceManager_test
