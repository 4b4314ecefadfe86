/*
 * Maps a service name to the description of the command interface behind it, using one fixed table
 * that is built on first use.
 */
#include "wyv/icd/interfaces.hpp"

#include "appif/appCmds.hpp"
#include "stdif/stdCmds.hpp"
#include "vornif/vornCmds.hpp"
#include "zarnif/zarnCmds.hpp"

namespace juv::wyv::icd {

// The table stores addresses, so each Describe() must return an object that outlives it, as a
// function-local static does.
const std::vector<KnownInterface>& KnownInterfaces() {
  static const std::vector<KnownInterface> known{{"StdCmds", &stdif::AsyncStdCmds::Describe()},
                                                 {"AppCmds", &appif::AsyncAppCmds::Describe()},
                                                 {"ZarnCmds", &zarnif::AsyncZarnCmds::Describe()},
                                                 {"VornCmds", &vornif::AsyncVornCmds::Describe()}};
  return known;
}

// Compares the exact, case-sensitive short name: "VornCmds" matches, "vornif::VornCmds" does not.
// Callers must handle the null result.
const rr::InterfaceDesc* FindInterfaceForService(const std::string& service) {
  for (const auto& k : KnownInterfaces()) {
    if (k.service == service) return k.description;
  }
  return nullptr;
}

}  // namespace juv::wyv::icd
