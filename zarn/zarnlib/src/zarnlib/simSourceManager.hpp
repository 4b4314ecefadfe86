// Simulated centroids in place of camera data.
//
// The library does not make them: it declares the interface CentroidSimulator and holds one
// implementation in the process-wide SimSourceManager. The library's own implementation is an
// inert stub (never enabled, never any data); the service installs its own by assigning
// `SimSourceManager::GetInstance().simulator` while it initialises, configures it and starts it
// before the stream threads start. The field-stabilization input and the wavefront-sensor camera
// inputs ask the manager for the latest values when their configuration enables simulation.
//
// Threads: GetSimCentroids and IsEnabled run in the real-time threads; installing, configuring and
// starting run in the service's main thread before those threads start. The member is not locked:
// it must not be replaced while stream threads run. An implementation makes its own data safe to
// read from several threads, and its GetSimCentroids, which runs on the real-time threads, neither
// reads from a peer, converts, allocates nor waits: it hands over values made ready (and checked)
// on a thread of its own, as the service's publish/subscribe subscriber does.
#pragma once

#include "vorn/defs/sampleTypes.hpp"

#include <memory>
#include <string>

namespace vorn::zarn {

namespace simulation {

// The source of simulated centroids; as it stands, the stub.
class CentroidSimulator {
 public:
  // Fills the centroid errors of guide probes 1, 2, 3 and the PDS camera, then the slope sets of
  // the same four wavefront sensors (a camera input takes the one of its camera; the caller sizes
  // them). True when the values are fresh and usable. The stub answers false and writes nothing.
  virtual bool GetSimCentroids(defs::CentroidError& gp1, defs::CentroidError& gp2, defs::CentroidError& gp3,
                               defs::CentroidError& pds, defs::WfsTopic& wfsGp1, defs::WfsTopic& wfsGp2,
                               defs::WfsTopic& wfsGp3, defs::WfsTopic& wfsPds);
  // Whether simulated data may be expected; the stub answers false.
  virtual bool IsEnabled();
  // Where the simulated data come from; the stub ignores it.
  virtual void ConfigureSim(const std::string& uri);
  // Starts delivering; the stub does nothing.
  virtual void StartSim();
  virtual ~CentroidSimulator() = default;
};

}  // namespace simulation

class SimSourceManager {
 public:
  static SimSourceManager& GetInstance();

  // False when no simulator is held; otherwise the held simulator's answer, with the eight
  // records passed through.
  static bool GetSimCentroids(defs::CentroidError& gp1, defs::CentroidError& gp2, defs::CentroidError& gp3,
                              defs::CentroidError& pds, defs::WfsTopic& wfsGp1, defs::WfsTopic& wfsGp2,
                              defs::WfsTopic& wfsGp3, defs::WfsTopic& wfsPds);

  // The held simulator; the stub until its owner assigns another (or empties it).
  std::shared_ptr<simulation::CentroidSimulator> simulator = std::make_shared<simulation::CentroidSimulator>();

 private:
  SimSourceManager() = default;
};

}  // namespace vorn::zarn
