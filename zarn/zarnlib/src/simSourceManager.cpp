/*
 * Gives access to simulated centroids through one process-wide manager that forwards to its
 * simulator; the CentroidSimulator methods here do nothing and report false.
 */
#include "zarnlib/simSourceManager.hpp"

namespace vorn::zarn {

namespace simulation {

bool CentroidSimulator::GetSimCentroids(defs::CentroidError&, defs::CentroidError&, defs::CentroidError&,
                                        defs::CentroidError&, defs::WfsTopic&, defs::WfsTopic&, defs::WfsTopic&,
                                        defs::WfsTopic&) {
  return false;
}

bool CentroidSimulator::IsEnabled() { return false; }

void CentroidSimulator::ConfigureSim(const std::string&) {}

void CentroidSimulator::StartSim() {}

}  // namespace simulation

SimSourceManager& SimSourceManager::GetInstance() {
  // Created on the first call; the language makes this initialisation thread-safe, but not later
  // use of the object.
  static SimSourceManager instance;
  return instance;
}

bool SimSourceManager::GetSimCentroids(defs::CentroidError& gp1, defs::CentroidError& gp2, defs::CentroidError& gp3,
                                       defs::CentroidError& pds, defs::WfsTopic& wfsGp1, defs::WfsTopic& wfsGp2,
                                       defs::WfsTopic& wfsGp3, defs::WfsTopic& wfsPds) {
  const auto& simulator = GetInstance().simulator;
  // Without a simulator the eight outputs stay untouched, so callers must check the result before
  // reading them.
  if (!simulator) return false;
  return simulator->GetSimCentroids(gp1, gp2, gp3, pds, wfsGp1, wfsGp2, wfsGp3, wfsPds);
}

}  // namespace vorn::zarn
