/*
 * Ties the application commands to their names for server and client. Describe builds the table
 * that pairs each name with a server method, and the client's constructor hands the same table to
 * ClientBase. The client methods call by name, so the text given to CallRemote has to match the
 * one given to Bind.
 */
#include "appif/appCmds.hpp"

#include "codec.hpp"

namespace appif {

using juv::wyv::icd::Bind;
using juv::wyv::icd::CallRemote;

AsyncAppCmds::~AsyncAppCmds() = default;

const juv::wyv::rr::InterfaceDesc& AsyncAppCmds::Describe() {
  // Built on the first call and shared afterwards, so the returned reference outlives the call.
  static const juv::wyv::rr::InterfaceDesc iface{"appif::AppCmds", {
    Bind("LoadConfig", &AsyncAppCmds::LoadConfig, {}, "reloads the configured file (cfg/filename)"),
    Bind("ExitNoReply", &AsyncAppCmds::ExitNoReply, {}, "ends the application without a reply"),
    Bind("SetLogLevel", &AsyncAppCmds::SetLogLevel, {"level"}, "sets the level of the application's logger"),
    Bind("ListActions", &AsyncAppCmds::ListActions, {}, "the actions and activities a state chart may name"),
  }};
  return iface;
}

// The lambda turns an error text into AppException, the type that callers catch.
AppCmdsSync::AppCmdsSync(const std::string& uri, const juv::wyv::rr::qos::QosList& qos, const juv::wyv::Properties& properties)
    : ClientBase(uri, qos, properties, AsyncAppCmds::Describe(), [](const std::string& message) { throw AppException(message); }) {}

std::string AppCmdsSync::LoadConfig() { return CallRemote(*this, "LoadConfig"); }
std::string AppCmdsSync::ExitNoReply() { return CallRemote(*this, "ExitNoReply"); }
std::string AppCmdsSync::SetLogLevel(const std::string& level) { return CallRemote(*this, "SetLogLevel", level); }
std::string AppCmdsSync::ListActions() { return CallRemote(*this, "ListActions"); }

}  // namespace appif
