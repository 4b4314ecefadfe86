/*
 * Ties the ZarnCmds command set to the request/reply layer from both ends. Describe builds one
 * table that pairs each command name with the AsyncZarnCmds member handling it, and the
 * synchronous client gives that same table to its base. Each client method then passes its
 * command's name and arguments to CallRemote and returns the reply text.
 */
#include "zarnif/zarnCmds.hpp"

#include "codec.hpp"

namespace zarnif {

using juv::wyv::icd::Bind;
using juv::wyv::icd::CallRemote;

AsyncZarnCmds::~AsyncZarnCmds() = default;

const juv::wyv::rr::InterfaceDesc& AsyncZarnCmds::Describe() {
  // Built on the first call and then shared, so each caller gets the same object and its address
  // can serve as the interface's identity. The braces after a member pointer name its parameters
  // in order.
  static const juv::wyv::rr::InterfaceDesc iface{"zarnif::ZarnCmds", {
    Bind("Handover", &AsyncZarnCmds::Handover, {}, "clears the guiding flag"),
    Bind("StartGuiding", &AsyncZarnCmds::StartGuiding, {"value"}, "sets the guiding flag"),
    Bind("SetCRef", &AsyncZarnCmds::SetCRef, {"ref"}, "sets the reference position and centroid box"),
    Bind("SetCOpt", &AsyncZarnCmds::SetCOpt, {"opt"}, "sets the centroiding options"),
    Bind("SetMode", &AsyncZarnCmds::SetMode, {"mode"}, "sets the control mode and field-stabilization camera"),
    Bind("GetCRef", &AsyncZarnCmds::GetCRef, {}, "the reference position and centroid box"),
    Bind("GetCOpt", &AsyncZarnCmds::GetCOpt, {}, "the centroiding options"),
    Bind("GetControlMode", &AsyncZarnCmds::GetControlMode, {}, "the control mode"),
    Bind("GetActiveCameraFs", &AsyncZarnCmds::GetActiveCameraFs, {}, "the active field-stabilization camera"),
    Bind("EnableGPCentering", &AsyncZarnCmds::EnableGPCentering, {}, "switches guide-probe centering on"),
    Bind("DisableGPCentering", &AsyncZarnCmds::DisableGPCentering, {}, "switches guide-probe centering off"),
    Bind("GetConfig", &AsyncZarnCmds::GetConfig, {}, "the configuration"),
  }};
  return iface;
}

// The lambda is run for an error reply of kind "interface", so a failure raised by the service
// reaches the caller as ZarnException, apart from a time-out.
ZarnCmdsSync::ZarnCmdsSync(const std::string& uri, const juv::wyv::rr::qos::QosList& qos, const juv::wyv::Properties& properties)
    : ClientBase(uri, qos, properties, AsyncZarnCmds::Describe(), [](const std::string& message) { throw ZarnException(message); }) {}

// The string, not the C++ method, selects the command: it must equal a name bound in Describe,
// which the compiler does not check.
std::string ZarnCmdsSync::Handover() { return CallRemote(*this, "Handover"); }
std::string ZarnCmdsSync::StartGuiding(std::uint8_t value) { return CallRemote(*this, "StartGuiding", value); }
std::string ZarnCmdsSync::SetCRef(const std::shared_ptr<const vorntypes::RefPos>& ref) { return CallRemote(*this, "SetCRef", ref); }
std::string ZarnCmdsSync::SetCOpt(const std::shared_ptr<const vorntypes::CentOpt>& opt) { return CallRemote(*this, "SetCOpt", opt); }
std::string ZarnCmdsSync::SetMode(const std::shared_ptr<const vorntypes::VornMode>& mode) { return CallRemote(*this, "SetMode", mode); }
// The getters also return plain reply text, not a RefPos or CentOpt.
std::string ZarnCmdsSync::GetCRef() { return CallRemote(*this, "GetCRef"); }
std::string ZarnCmdsSync::GetCOpt() { return CallRemote(*this, "GetCOpt"); }
std::string ZarnCmdsSync::GetControlMode() { return CallRemote(*this, "GetControlMode"); }
std::string ZarnCmdsSync::GetActiveCameraFs() { return CallRemote(*this, "GetActiveCameraFs"); }
std::string ZarnCmdsSync::EnableGPCentering() { return CallRemote(*this, "EnableGPCentering"); }
std::string ZarnCmdsSync::DisableGPCentering() { return CallRemote(*this, "DisableGPCentering"); }
std::string ZarnCmdsSync::GetConfig() { return CallRemote(*this, "GetConfig"); }

}  // namespace zarnif
