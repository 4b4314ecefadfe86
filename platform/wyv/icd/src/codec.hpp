// Conversions between the command argument types and their JSON form, and the glue that binds an
// interface's member functions to its description and its synchronous calls.
//
// Codec<T>: Type() (the description the server checks against), FromJson (of a checked value) and
// ToJson. Bind makes a command description whose invoke converts the checked arguments and calls
// the member; CallRemote converts arguments and calls through a client.
#pragma once

#include "vornif/commandTypes.hpp"
#include "vorntypes/commandTypes.hpp"
#include "wyv/rr/client.hpp"
#include "wyv/rr/interface.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace juv::wyv::icd {

using rr::FieldDesc;
using rr::TypeDesc;

TypeDesc EnumType(const std::string& name, std::vector<std::pair<std::string, std::int64_t>> enumerators);
TypeDesc StructType(const std::string& name, std::vector<FieldDesc> fields);

// Has no general definition, so a command parameter of a type without a specialisation fails to
// compile in Bind or CallRemote instead of failing at run time.
template <class T>
struct Codec;

// Serves the types that nlohmann::json converts by itself and whose description is no more than a
// fixed kind.
template <class T, TypeDesc::Kind kKind>
struct BasicCodec {
  static TypeDesc Type() { return TypeDesc::Basic(kKind); }
  // get throws type_error when the JSON kind does not fit, but it narrows numbers silently: 300
  // read as uint8 would become 44. The range must have been checked beforehand.
  static T FromJson(const nlohmann::json& value) { return value.get<T>(); }
  static nlohmann::json ToJson(const T& value) { return value; }
};

template <>
struct Codec<std::string> : BasicCodec<std::string, TypeDesc::Kind::kString> {};
template <>
struct Codec<bool> : BasicCodec<bool, TypeDesc::Kind::kBool> {};
template <>
struct Codec<std::uint8_t> : BasicCodec<std::uint8_t, TypeDesc::Kind::kUInt8> {};
template <>
struct Codec<std::int32_t> : BasicCodec<std::int32_t, TypeDesc::Kind::kInt32> {};
template <>
struct Codec<std::uint32_t> : BasicCodec<std::uint32_t, TypeDesc::Kind::kUInt32> {};
template <>
struct Codec<double> : BasicCodec<double, TypeDesc::Kind::kDouble> {};
// Type and FromJson come from the base, while the ToJson declared here hides the base one. Nothing
// is virtual; this works because callers name Codec<float> and not BasicCodec.
template <>
struct Codec<float> : BasicCodec<float, TypeDesc::Kind::kFloat> {
  // A float that is not finite has no JSON form; it is refused rather than sent as null.
  static nlohmann::json ToJson(float value);
};

template <>
struct Codec<std::vector<std::uint32_t>> {
  static TypeDesc Type();
  static std::vector<std::uint32_t> FromJson(const nlohmann::json& value) { return value.get<std::vector<std::uint32_t>>(); }
  static nlohmann::json ToJson(const std::vector<std::uint32_t>& value) { return value; }
};

// Leaves Type to each specialisation, since the labels of an enumeration have to be written out by
// hand.
template <class E>
struct EnumCodec {
  // The cast does not look the number up, so one that has no enumerator, such as 9 for Camera, has
  // to be refused before this point.
  static E FromJson(const nlohmann::json& value) { return static_cast<E>(value.get<std::int32_t>()); }
  static nlohmann::json ToJson(E value) { return static_cast<std::int32_t>(value); }
};

// A specialisation supplies Type, Read and Write for one structure, and PointerCodec adapts them
// to the three functions expected of a Codec.
template <class T>
struct StructCodec;

// Structures travel by shared pointer; an empty pointer cannot be sent.
template <class T>
struct PointerCodec {
  static TypeDesc Type() { return StructCodec<T>::Type(); }
  static std::shared_ptr<T> FromJson(const nlohmann::json& value) { return StructCodec<T>::Read(value); }
  // Taking a pointer to const lets this one function serve both specialisations below, as
  // shared_ptr<T> converts to shared_ptr<const T>.
  static nlohmann::json ToJson(const std::shared_ptr<const T>& value) {
    if (!value) throw WyvException("A command argument of type " + StructCodec<T>::Type().name + " is empty");
    return StructCodec<T>::Write(*value);
  }
};
template <class T>
struct Codec<std::shared_ptr<T>> : PointerCodec<T> {};
// Bare strips const from the parameter itself but not from what it points to, so a command taking
// shared_ptr<const T> needs this separate match.
template <class T>
struct Codec<std::shared_ptr<const T>> : PointerCodec<T> {};

template <>
struct Codec<vorntypes::Camera> : EnumCodec<vorntypes::Camera> {
  static TypeDesc Type();
};

template <>
struct Codec<vorntypes::CtrlMode> : EnumCodec<vorntypes::CtrlMode> {
  static TypeDesc Type();
};

template <>
struct Codec<vorntypes::TelescopeSystem> : EnumCodec<vorntypes::TelescopeSystem> {
  static TypeDesc Type();
};

template <>
struct Codec<vorntypes::DataFlow> : EnumCodec<vorntypes::DataFlow> {
  static TypeDesc Type();
};

template <>
struct Codec<vornif::DisturbanceInjectionInterface> : EnumCodec<vornif::DisturbanceInjectionInterface> {
  static TypeDesc Type();
};

template <>
struct Codec<vornif::TelemExtractionInterface> : EnumCodec<vornif::TelemExtractionInterface> {
  static TypeDesc Type();
};

template <>
struct StructCodec<vorntypes::CentOpt> {
  static TypeDesc Type();
  static std::shared_ptr<vorntypes::CentOpt> Read(const nlohmann::json& value);
  static nlohmann::json Write(const vorntypes::CentOpt& value);
};

template <>
struct StructCodec<vorntypes::RefPos> {
  static TypeDesc Type();
  static std::shared_ptr<vorntypes::RefPos> Read(const nlohmann::json& value);
  static nlohmann::json Write(const vorntypes::RefPos& value);
};

template <>
struct StructCodec<vorntypes::VornMode> {
  static TypeDesc Type();
  static std::shared_ptr<vorntypes::VornMode> Read(const nlohmann::json& value);
  static nlohmann::json Write(const vorntypes::VornMode& value);
};

template <>
struct StructCodec<vorntypes::InterfaceControlArgs> {
  static TypeDesc Type();
  static std::shared_ptr<vorntypes::InterfaceControlArgs> Read(const nlohmann::json& value);
  static nlohmann::json Write(const vorntypes::InterfaceControlArgs& value);
};

template <>
struct StructCodec<vornif::StartGuidingArgs> {
  static TypeDesc Type();
  static std::shared_ptr<vornif::StartGuidingArgs> Read(const nlohmann::json& value);
  static nlohmann::json Write(const vornif::StartGuidingArgs& value);
};

template <>
struct StructCodec<vornif::BlockArgs> {
  static TypeDesc Type();
  static std::shared_ptr<vornif::BlockArgs> Read(const nlohmann::json& value);
  static nlohmann::json Write(const vornif::BlockArgs& value);
};

template <>
struct StructCodec<vornif::ApplyParamsArgs> {
  static TypeDesc Type();
  static std::shared_ptr<vornif::ApplyParamsArgs> Read(const nlohmann::json& value);
  static nlohmann::json Write(const vornif::ApplyParamsArgs& value);
};

template <>
struct StructCodec<vornif::InjectDisturbanceArgs> {
  static TypeDesc Type();
  static std::shared_ptr<vornif::InjectDisturbanceArgs> Read(const nlohmann::json& value);
  static nlohmann::json Write(const vornif::InjectDisturbanceArgs& value);
};

template <>
struct StructCodec<vornif::RecordTelemArgs> {
  static TypeDesc Type();
  static std::shared_ptr<vornif::RecordTelemArgs> Read(const nlohmann::json& value);
  static nlohmann::json Write(const vornif::RecordTelemArgs& value);
};


// Reduces a parameter type to the one that has a codec: const std::string& becomes std::string.
template <class T>
using Bare = std::remove_cv_t<std::remove_reference_t<T>>;

template <class Iface, class... Args, std::size_t... I>
future<std::string> InvokeMember(Iface& self, future<std::string> (Iface::*member)(Args...), const nlohmann::json& args,
                                 std::index_sequence<I...>) {
  // The converted values are temporaries that end with this statement, although the returned
  // future may complete later, so a member that takes them by reference must copy what it needs
  // afterwards. A failing conversion throws from here, before the member runs, and not through the
  // future.
  return (self.*member)(Codec<Bare<Args>>::FromJson(args[I])...);
}

// The description of one command of an interface, bound to the interface's member function.
template <class Iface, class... Args>
rr::CommandDesc Bind(std::string name, future<std::string> (Iface::*member)(Args...),
                     std::vector<std::string> argNames, std::string help) {
  rr::CommandDesc c;
  c.name = std::move(name);
  c.help = std::move(help);
  // Pairs names with parameter types by position: the fold over the comma runs from left to right,
  // so the first parameter takes argNames[0]. With fewer names than parameters at() throws
  // out_of_range; surplus names are ignored.
  std::size_t i = 0;
  ((c.args.push_back({argNames.at(i++), Codec<Bare<Args>>::Type()})), ...);
  // The member pointer is captured by value, so the description stays usable after Bind returns
  // and is tied to no particular object; the entity is supplied at each call.
  c.invoke = [member](rr::RrEntity& entity, const nlohmann::json& args) {
    // The cast to a reference throws std::bad_cast when the entity does not implement Iface.
    return InvokeMember(dynamic_cast<Iface&>(entity), member, args, std::index_sequence_for<Args...>{});
  };
  return c;
}

// Calls a command through a synchronous client with converted arguments.
template <class... Args>
std::string CallRemote(rr::ClientBase& client, const std::string& command, const Args&... args) {
  // Made an array explicitly, because a default json is null: a command without arguments then
  // passes [] and one with a single structure passes [{...}]. The arguments are appended in call
  // order, which must be the parameter order of the bound member.
  nlohmann::json list = nlohmann::json::array();
  (list.push_back(Codec<Bare<Args>>::ToJson(args)), ...);
  // Reached after all arguments are converted, so a refused argument, such as an empty pointer,
  // throws before the client is called.
  return client.Call(command, list);
}

}  // namespace juv::wyv::icd
