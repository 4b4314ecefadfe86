/*
 * Publishes the vornif command set twice: as a description whose entries invoke the asynchronous
 * members on a server, and as a client class that makes the same calls synchronously. A client
 * method converts its arguments to a JSON array and passes it on under the command's name; on the
 * other side Bind's invoke converts that array back and calls the member of the same name. Nothing
 * ties the two halves together at compile time, so the name, the number and the types of the
 * arguments must be changed in both places at once.
 */
#include "vornif/vornCmds.hpp"

#include "codec.hpp"

namespace vornif {

using juv::wyv::icd::Bind;
using juv::wyv::icd::CallRemote;

AsyncVornCmds::~AsyncVornCmds() = default;

// Gives the server and the client constructor the same description, so both work from one list of
// commands and argument types.
const juv::wyv::rr::InterfaceDesc& AsyncVornCmds::Describe() {
  // Initialised on the first call, which C++ makes safe across threads. Each entry takes its
  // argument types from the member's signature and its argument names from the braces, so a member
  // that gains a parameter also needs a further name here; otherwise Bind throws and this first
  // call fails.
  static const juv::wyv::rr::InterfaceDesc iface{"vornif::VornCmds", {
    Bind("SetCOpt", &AsyncVornCmds::SetCOpt, {"opt"}, "sets the centroiding options"),
    Bind("SetCRef", &AsyncVornCmds::SetCRef, {"ref"}, "sets the reference position and centroid box"),
    Bind("Handover", &AsyncVornCmds::Handover, {"mode"}, "hands over to a control mode and camera"),
    Bind("GetCRef", &AsyncVornCmds::GetCRef, {}, "the reference position and centroid box"),
    Bind("GetCOpt", &AsyncVornCmds::GetCOpt, {}, "the centroiding options"),
    Bind("GetConfig", &AsyncVornCmds::GetConfig, {"keys"}, "the configuration, or the values of the keys separated by blanks"),
    Bind("Ping", &AsyncVornCmds::Ping, {}, "answers \"Ping!\""),
    Bind("AddLog", &AsyncVornCmds::AddLog, {"message"}, "writes the message into the log"),
    Bind("DisableTRSMonitoring", &AsyncVornCmds::DisableTRSMonitoring, {}, "stops monitoring the time reference"),
    Bind("EnableTRSMonitoring", &AsyncVornCmds::EnableTRSMonitoring, {}, "starts monitoring the time reference"),
    Bind("GetCommInterfaces", &AsyncVornCmds::GetCommInterfaces, {}, "the telescope interfaces and their data flows"),
    Bind("StartGuiding", &AsyncVornCmds::StartGuiding, {"args"}, "starts guiding on a camera"),
    Bind("StopGuiding", &AsyncVornCmds::StopGuiding, {}, "stops guiding"),
    Bind("EnableTelIF", &AsyncVornCmds::EnableTelIF, {"args"}, "enables a direction of a telescope interface"),
    Bind("DisableTelIF", &AsyncVornCmds::DisableTelIF, {"args"}, "disables a direction of a telescope interface"),
    Bind("EnableGPCentering", &AsyncVornCmds::EnableGPCentering, {}, "switches guide-probe centering on"),
    Bind("DisableGPCentering", &AsyncVornCmds::DisableGPCentering, {}, "switches guide-probe centering off"),
    Bind("EnableM1Offload", &AsyncVornCmds::EnableM1Offload, {}, "switches the M1 offload on"),
    Bind("DisableM1Offload", &AsyncVornCmds::DisableM1Offload, {}, "switches the M1 offload off"),
    Bind("SetTelTipTiltSource", &AsyncVornCmds::SetTelTipTiltSource, {"camera"}, "selects the camera of the telescope tip/tilt"),
    Bind("SetSwitchBlock", &AsyncVornCmds::SetSwitchBlock, {"block"}, "sets the switches of a switch block"),
    Bind("GetSwitchBlock", &AsyncVornCmds::GetSwitchBlock, {"name"}, "the switches of a switch block (empty: all)"),
    Bind("EnableCoProcessingTask", &AsyncVornCmds::EnableCoProcessingTask, {"task"}, "enables a co-processing task"),
    Bind("DisableCoProcessingTask", &AsyncVornCmds::DisableCoProcessingTask, {"task"}, "disables a co-processing task"),
    Bind("ResetCoProcessingTask", &AsyncVornCmds::ResetCoProcessingTask, {"task"}, "resets a co-processing task"),
    Bind("ApplyParamsToCoProcessingTask", &AsyncVornCmds::ApplyParamsToCoProcessingTask, {"args"}, "applies the parameters of a co-processing task"),
    Bind("InjectDisturbance", &AsyncVornCmds::InjectDisturbance, {"args"}, "injects a disturbance"),
    Bind("StopDisturbanceInjection", &AsyncVornCmds::StopDisturbanceInjection, {"value"}, "stops injecting a disturbance"),
    Bind("RecordTelemetry", &AsyncVornCmds::RecordTelemetry, {"args"}, "records telemetry"),
    Bind("StopTelemetryRecording", &AsyncVornCmds::StopTelemetryRecording, {"value"}, "stops recording telemetry"),
  }};
  return iface;
}

// Passes the shared description to ClientBase together with a lambda that rethrows a message as
// VornException. Callers can thus tell errors reported that way from the WyvException thrown when
// an argument cannot be converted.
VornCmdsSync::VornCmdsSync(const std::string& uri, const juv::wyv::rr::qos::QosList& qos, const juv::wyv::Properties& properties)
    : ClientBase(uri, qos, properties, AsyncVornCmds::Describe(), [](const std::string& message) { throw VornException(message); }) {}

// An empty pointer, or a threshold that is not finite, throws WyvException during conversion,
// before the command goes out. The empty pointer rule applies to all methods here that take a
// structure.
std::string VornCmdsSync::SetCOpt(const std::shared_ptr<vorntypes::CentOpt>& opt) { return CallRemote(*this, "SetCOpt", opt); }
std::string VornCmdsSync::SetCRef(const std::shared_ptr<vorntypes::RefPos>& ref) { return CallRemote(*this, "SetCRef", ref); }
// Mode and camera travel in one structure, so the list has a single element: mode 1 with camera 4
// gives [{"camera": 4, "ctrlMode": 1}].
std::string VornCmdsSync::Handover(const std::shared_ptr<vorntypes::VornMode>& mode) { return CallRemote(*this, "Handover", mode); }
std::string VornCmdsSync::GetCRef() { return CallRemote(*this, "GetCRef"); }
std::string VornCmdsSync::GetCOpt() { return CallRemote(*this, "GetCOpt"); }
// All keys go in one string, separated by blanks, and not as a JSON array: asking for a and b
// sends ["a b"].
std::string VornCmdsSync::GetConfig(const std::string& keys) { return CallRemote(*this, "GetConfig", keys); }
std::string VornCmdsSync::Ping() { return CallRemote(*this, "Ping"); }
std::string VornCmdsSync::AddLog(const std::string& message) { return CallRemote(*this, "AddLog", message); }
std::string VornCmdsSync::DisableTRSMonitoring() { return CallRemote(*this, "DisableTRSMonitoring"); }
std::string VornCmdsSync::EnableTRSMonitoring() { return CallRemote(*this, "EnableTRSMonitoring"); }
std::string VornCmdsSync::GetCommInterfaces() { return CallRemote(*this, "GetCommInterfaces"); }
// The camera and the forced flag are wrapped in one structure, which matches the single name
// "args" in the description.
std::string VornCmdsSync::StartGuiding(const std::shared_ptr<vornif::StartGuidingArgs>& args) { return CallRemote(*this, "StartGuiding", args); }
std::string VornCmdsSync::StopGuiding() { return CallRemote(*this, "StopGuiding"); }
// Takes the same structure as DisableTelIF, so one object can be used to enable a direction and
// later to disable it. The structure is read during the call and not changed.
std::string VornCmdsSync::EnableTelIF(const std::shared_ptr<vorntypes::InterfaceControlArgs>& args) { return CallRemote(*this, "EnableTelIF", args); }
std::string VornCmdsSync::DisableTelIF(const std::shared_ptr<vorntypes::InterfaceControlArgs>& args) { return CallRemote(*this, "DisableTelIF", args); }
std::string VornCmdsSync::EnableGPCentering() { return CallRemote(*this, "EnableGPCentering"); }
std::string VornCmdsSync::DisableGPCentering() { return CallRemote(*this, "DisableGPCentering"); }
std::string VornCmdsSync::EnableM1Offload() { return CallRemote(*this, "EnableM1Offload"); }
std::string VornCmdsSync::DisableM1Offload() { return CallRemote(*this, "DisableM1Offload"); }
// The enumeration is passed directly and not inside a structure, so IMG_PDS is sent as [4].
std::string VornCmdsSync::SetTelTipTiltSource(vorntypes::Camera camera) { return CallRemote(*this, "SetTelTipTiltSource", camera); }
// Sends the block's name together with its values, whereas GetSwitchBlock below sends just a name.
std::string VornCmdsSync::SetSwitchBlock(const std::shared_ptr<vornif::BlockArgs>& block) { return CallRemote(*this, "SetSwitchBlock", block); }
std::string VornCmdsSync::GetSwitchBlock(const std::string& name) { return CallRemote(*this, "GetSwitchBlock", name); }
// The enable, disable and reset commands take the task name as a bare string, giving a list such
// as ["name"].
std::string VornCmdsSync::EnableCoProcessingTask(const std::string& task) { return CallRemote(*this, "EnableCoProcessingTask", task); }
std::string VornCmdsSync::DisableCoProcessingTask(const std::string& task) { return CallRemote(*this, "DisableCoProcessingTask", task); }
std::string VornCmdsSync::ResetCoProcessingTask(const std::string& task) { return CallRemote(*this, "ResetCoProcessingTask", task); }
// Differs from its neighbours in taking a structure, because the reset flag goes along with the
// task name.
std::string VornCmdsSync::ApplyParamsToCoProcessingTask(const std::shared_ptr<vornif::ApplyParamsArgs>& args) { return CallRemote(*this, "ApplyParamsToCoProcessingTask", args); }
std::string VornCmdsSync::InjectDisturbance(const std::shared_ptr<vornif::InjectDisturbanceArgs>& args) { return CallRemote(*this, "InjectDisturbance", args); }
// Takes a bare number and no injection point, unlike InjectDisturbance, whose structure carries
// both.
std::string VornCmdsSync::StopDisturbanceInjection(double value) { return CallRemote(*this, "StopDisturbanceInjection", value); }
std::string VornCmdsSync::RecordTelemetry(const std::shared_ptr<vornif::RecordTelemArgs>& args) { return CallRemote(*this, "RecordTelemetry", args); }
// The type given here selects the codec on the client, while the parameter of the asynchronous
// member selects it on the server. Both must lead to the same JSON form, here a single number as
// in [1.5].
std::string VornCmdsSync::StopTelemetryRecording(double value) { return CallRemote(*this, "StopTelemetryRecording", value); }

}  // namespace vornif
