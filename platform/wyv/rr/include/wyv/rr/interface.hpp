// Descriptions of request/reply interfaces: their commands, argument types and dispatch.
//
// Each interface library (stdif, appif, zarnif, vornif) describes its commands once; the server
// checks every incoming argument against the description before it calls the service, and the
// command-line client lists and converts arguments from it. Argument values travel as JSON
// (docs/request-reply.md): text, bool and numbers as themselves, enumerations as their integer
// value, structures as objects with one member per field, sequences as arrays.
//
// RrEntity is the base of every service implementation; its interface's description tells the
// server how to call it.
#pragma once

#include "wyv/wyv.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace juv::wyv::rr {

struct FieldDesc;

struct TypeDesc {
  enum class Kind { kString, kBool, kUInt8, kInt32, kUInt32, kFloat, kDouble, kEnum, kStruct, kSequence };
  Kind kind = Kind::kString;
  std::string name;                                          // "uint32", "vorntypes::RefPos", ...
  std::vector<std::pair<std::string, std::int64_t>> enumerators;  // kEnum, in declaration order
  std::vector<FieldDesc> fields;                             // kStruct, in declaration order
  std::shared_ptr<const TypeDesc> element;                   // kSequence

  static TypeDesc Basic(Kind kind);
};

struct FieldDesc {
  std::string name;
  TypeDesc type;
};

class RrEntity;

struct CommandDesc {
  std::string name;
  std::vector<FieldDesc> args;
  std::string help;  // one line for listings
  // Calls the command on a service of this interface with checked arguments (a JSON array).
  std::function<future<std::string>(RrEntity&, const nlohmann::json&)> invoke;
};

struct InterfaceDesc {
  std::string name;  // "zarnif::ZarnCmds"
  std::vector<CommandDesc> commands;

  const CommandDesc* Find(const std::string& command) const;
};

// The base of every service implementation.
class RrEntity {
 public:
  virtual ~RrEntity();
  virtual const InterfaceDesc& GetInterfaceDescription() const = 0;
};

// Checks a value against a type; returns empty when it fits, else the reason, naming the path
// ("argument 1 (ref).refPosX: expected uint32, got -1").
std::string CheckValue(const TypeDesc& type, const nlohmann::json& value, const std::string& path);
// Checks a request's arguments (a JSON array) against a command's description.
std::string CheckArguments(const CommandDesc& command, const nlohmann::json& args);
// The type as text for listings: "uint32", "vorntypes::Camera{NONE=0,...}", "vorntypes::RefPos{refPosX:uint32,...}".
std::string Describe(const TypeDesc& type);
// A listing of the interface: one line per command with its arguments and help text.
std::string DescribeInterface(const InterfaceDesc& iface);

}  // namespace juv::wyv::rr
