/*
 * Describes the standard commands for the server side and offers the same commands as blocking
 * calls for clients. Both sides use the command name as a plain string, so the names in Describe
 * and in the calls must stay equal.
 */
#include "stdif/stdCmds.hpp"

#include "codec.hpp"

namespace stdif {

using juv::wyv::icd::Bind;
using juv::wyv::icd::CallRemote;

AsyncStdCmds::~AsyncStdCmds() = default;

const juv::wyv::rr::InterfaceDesc& AsyncStdCmds::Describe() {
  // Built once, on the first call, and kept until the program ends, so references to it stay
  // valid.
  static const juv::wyv::rr::InterfaceDesc iface{"stdif::StdCmds", {
    Bind("Init", &AsyncStdCmds::Init, {}, "initialises the application"),
    Bind("Enable", &AsyncStdCmds::Enable, {}, "brings the application online"),
    Bind("Disable", &AsyncStdCmds::Disable, {}, "takes the application offline"),
    Bind("Stop", &AsyncStdCmds::Stop, {}, "stops the current activity"),
    Bind("Exit", &AsyncStdCmds::Exit, {}, "ends the application"),
    Bind("GetStatus", &AsyncStdCmds::GetStatus, {}, "the current state"),
  }};
  return iface;
}

// Messages that ClientBase hands to the lambda surface as StdException, the error type of this
// interface.
StdCmdsSync::StdCmdsSync(const std::string& uri, const juv::wyv::rr::qos::QosList& qos, const juv::wyv::Properties& properties)
    : ClientBase(uri, qos, properties, AsyncStdCmds::Describe(), [](const std::string& message) { throw StdException(message); }) {}

std::string StdCmdsSync::Init() { return CallRemote(*this, "Init"); }
std::string StdCmdsSync::Enable() { return CallRemote(*this, "Enable"); }
std::string StdCmdsSync::Disable() { return CallRemote(*this, "Disable"); }
std::string StdCmdsSync::Stop() { return CallRemote(*this, "Stop"); }
std::string StdCmdsSync::Exit() { return CallRemote(*this, "Exit"); }
std::string StdCmdsSync::GetStatus() { return CallRemote(*this, "GetStatus"); }

}  // namespace stdif
