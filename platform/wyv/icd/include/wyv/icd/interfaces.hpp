// The command interfaces of the system's services, by the service names they are registered
// under: "StdCmds" (stdif), "AppCmds" (appif), "ZarnCmds" (zarnif) and "VornCmds" (vornif).
// The command-line client lists and converts arguments from these.
#pragma once

#include "wyv/rr/interface.hpp"

#include <string>
#include <vector>

namespace juv::wyv::icd {

struct KnownInterface {
  std::string service;
  const rr::InterfaceDesc* description;
};

const std::vector<KnownInterface>& KnownInterfaces();
// The interface served under that service name, or null.
const rr::InterfaceDesc* FindInterfaceForService(const std::string& service);

}  // namespace juv::wyv::icd
