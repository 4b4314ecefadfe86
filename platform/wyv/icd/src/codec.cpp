/*
 * Describes the command argument types and converts the structured ones to and from JSON. For a
 * structure, Type lists the fields, Read builds an object from JSON and Write turns one back into
 * JSON. Each field goes through the Codec of its own type, so the rules of that type also hold
 * inside a structure. The field names are spelled out in Type, Read and Write and must stay equal
 * in all three. The functions keep no state, and Read expects a value that was already checked
 * against the matching Type.
 */
#include "codec.hpp"

#include <fmt/format.h>

namespace juv::wyv::icd {

// Builds an enumeration's description from label and number pairs. The callers below write the
// numbers by hand, and these must equal the values of the C++ enumerators, because EnumCodec sends
// the bare number and casts it back without consulting this list.
TypeDesc EnumType(const std::string& name, std::vector<std::pair<std::string, std::int64_t>> enumerators) {
  TypeDesc t;
  t.kind = TypeDesc::Kind::kEnum;
  t.name = name;
  // The list was taken by value, so moving it on avoids a second copy of the labels.
  t.enumerators = std::move(enumerators);
  return t;
}

// Each field carries the description of its own type, so a structure is described down to its
// basic kinds without looking types up by name.
TypeDesc StructType(const std::string& name, std::vector<FieldDesc> fields) {
  TypeDesc t;
  t.kind = TypeDesc::Kind::kStruct;
  t.name = name;
  t.fields = std::move(fields);
  return t;
}

// Takes the place of the conversion inherited from BasicCodec. A finite value is widened to the
// double that nlohmann::json stores, which is exact: 0.1f is written as 0.10000000149011612 and
// narrows back to the same float.
nlohmann::json Codec<float>::ToJson(float value) {
  // The test has to come before the conversion, because the library accepts NaN and infinity
  // without an error and loses them when the text is written.
  if (!std::isfinite(value)) throw WyvException(fmt::format("A float argument of {} cannot be sent", value));
  return value;
}

TypeDesc Codec<std::vector<std::uint32_t>>::Type() {
  TypeDesc t;
  t.kind = TypeDesc::Kind::kSequence;
  t.name = "sequence<uint32>";
  // The element is held by pointer, since a description cannot contain another of its own type by
  // value.
  t.element = std::make_shared<TypeDesc>(TypeDesc::Basic(TypeDesc::Kind::kUInt32));
  return t;
}

// A camera travels as its number: 5 is described here as WFS_GP1 and reaches the command as the
// enumerator with the value 5. Changing a number on one side alone would make the description and
// the cast disagree.
TypeDesc Codec<vorntypes::Camera>::Type() { return EnumType("vorntypes::Camera", {{"NONE", 0}, {"IMG_GP1", 1}, {"IMG_GP2", 2}, {"IMG_GP3", 3}, {"IMG_PDS", 4}, {"WFS_GP1", 5}, {"WFS_GP2", 6}, {"WFS_GP3", 7}, {"WFS_PDS", 8}}); }

// Number 0 is a real mode here, TEL_DRIVEN, whereas 0 is NONE for Camera. A mode left at zero
// therefore cannot be told from one chosen on purpose.
TypeDesc Codec<vorntypes::CtrlMode>::Type() { return EnumType("vorntypes::CtrlMode", {{"TEL_DRIVEN", 0}, {"INS_DRIVEN_SEQUENTIAL", 1}, {"INS_DRIVEN_CASCADE", 2}, {"TEL_DRIVEN_WITH_HESP_TT", 3}, {"HIGH_ORDER_CASCADE", 4}, {"HIGH_ORDER_CASCADE_WITH_HESP_TT", 5}}); }

// The numbers run from 0 to 13 without gaps, so a further system can take 14 without shifting the
// numbers that peers already exchange.
TypeDesc Codec<vorntypes::TelescopeSystem>::Type() { return EnumType("vorntypes::TelescopeSystem", {{"TEL_ALL", 0}, {"TEL_M4", 1}, {"TEL_M5", 2}, {"TEL_MS", 3}, {"TEL_PDS_IMG", 4}, {"TEL_PDS_WFS", 5}, {"TEL_GP1_IMG", 6}, {"TEL_GP2_IMG", 7}, {"TEL_GP3_IMG", 8}, {"TEL_GP1_WFS", 9}, {"TEL_GP2_WFS", 10}, {"TEL_GP3_WFS", 11}, {"TEL_PFS", 12}, {"TEL_INS", 13}}); }

TypeDesc Codec<vorntypes::DataFlow>::Type() { return EnumType("vorntypes::DataFlow", {{"INBOUND", 0}, {"OUTBOUND", 1}, {"BIDIRECTIONAL", 2}}); }

TypeDesc Codec<vornif::DisturbanceInjectionInterface>::Type() { return EnumType("vornif::DisturbanceInjectionInterface", {{"DI_M4_MODES", 0}, {"DI_M4_ZONAL", 1}, {"DI_M5_TIP_TILT", 2}, {"DI_FS_TIP_TILT", 3}, {"DI_HESP_MODES", 4}}); }

TypeDesc Codec<vornif::TelemExtractionInterface>::Type() { return EnumType("vornif::TelemExtractionInterface", {{"TE_M4_COMMAND", 0}, {"TE_M4_POSITION", 1}, {"TE_M5_COMMAND", 2}, {"TE_FS_LOOP", 3}, {"TE_HESP_LOOP", 4}}); }

TypeDesc StructCodec<vorntypes::CentOpt>::Type() { return StructType("vorntypes::CentOpt", {{"option", Codec<std::uint32_t>::Type()}, {"threshold", Codec<float>::Type()}, {"numBrightestPixels", Codec<std::uint32_t>::Type()}}); }

// Fills a newly created object field by field. at() throws out_of_range when a key is missing, and
// a value of the wrong JSON kind throws type_error; either way the partly filled object is dropped
// and the caller receives none. Keys that are not asked for are ignored. The other Read functions
// below work in the same way.
std::shared_ptr<vorntypes::CentOpt> StructCodec<vorntypes::CentOpt>::Read(const nlohmann::json& value) {
  auto object = vorntypes::CentOpt::Create();
  // The library converts numbers without a range check, so -1 would arrive as 4294967295. Such a
  // value has to be refused against the description before Read is called.
  object->setOption(Codec<std::uint32_t>::FromJson(value.at("option")));
  object->setThreshold(Codec<float>::FromJson(value.at("threshold")));
  object->setNumBrightestPixels(Codec<std::uint32_t>::FromJson(value.at("numBrightestPixels")));
  return object;
}

// A threshold that is NaN or infinite makes this throw WyvException through Codec<float>, so no
// partly written object comes back.
nlohmann::json StructCodec<vorntypes::CentOpt>::Write(const vorntypes::CentOpt& value) {
  // The default JSON object sorts its keys, so the text comes out as numBrightestPixels, option,
  // threshold whatever the order here. Readers must go by name, not position.
  return nlohmann::json::object({{"option", Codec<std::uint32_t>::ToJson(value.getOption())}, {"threshold", Codec<float>::ToJson(value.getThreshold())}, {"numBrightestPixels", Codec<std::uint32_t>::ToJson(value.getNumBrightestPixels())}});
}

TypeDesc StructCodec<vorntypes::RefPos>::Type() { return StructType("vorntypes::RefPos", {{"refPosX", Codec<std::uint32_t>::Type()}, {"refPosY", Codec<std::uint32_t>::Type()}, {"centBoxWidth", Codec<std::uint32_t>::Type()}, {"centBoxHeight", Codec<std::uint32_t>::Type()}}); }

// The four fields share one type, so neither the compiler nor a check of types notices two of them
// being swapped; the key and the setter on each line have to be matched by eye.
std::shared_ptr<vorntypes::RefPos> StructCodec<vorntypes::RefPos>::Read(const nlohmann::json& value) {
  auto object = vorntypes::RefPos::Create();
  object->setRefPosX(Codec<std::uint32_t>::FromJson(value.at("refPosX")));
  object->setRefPosY(Codec<std::uint32_t>::FromJson(value.at("refPosY")));
  object->setCentBoxWidth(Codec<std::uint32_t>::FromJson(value.at("centBoxWidth")));
  object->setCentBoxHeight(Codec<std::uint32_t>::FromJson(value.at("centBoxHeight")));
  return object;
}

nlohmann::json StructCodec<vorntypes::RefPos>::Write(const vorntypes::RefPos& value) {
  return nlohmann::json::object({{"refPosX", Codec<std::uint32_t>::ToJson(value.getRefPosX())}, {"refPosY", Codec<std::uint32_t>::ToJson(value.getRefPosY())}, {"centBoxWidth", Codec<std::uint32_t>::ToJson(value.getCentBoxWidth())}, {"centBoxHeight", Codec<std::uint32_t>::ToJson(value.getCentBoxHeight())}});
}

TypeDesc StructCodec<vorntypes::VornMode>::Type() { return StructType("vorntypes::VornMode", {{"ctrlMode", Codec<vorntypes::CtrlMode>::Type()}, {"camera", Codec<vorntypes::Camera>::Type()}}); }

// Both fields arrive as numbers: {"ctrlMode": 2, "camera": 1} gives INS_DRIVEN_CASCADE with
// IMG_GP1.
std::shared_ptr<vorntypes::VornMode> StructCodec<vorntypes::VornMode>::Read(const nlohmann::json& value) {
  auto object = vorntypes::VornMode::Create();
  object->setCtrlMode(Codec<vorntypes::CtrlMode>::FromJson(value.at("ctrlMode")));
  object->setCamera(Codec<vorntypes::Camera>::FromJson(value.at("camera")));
  return object;
}

nlohmann::json StructCodec<vorntypes::VornMode>::Write(const vorntypes::VornMode& value) {
  return nlohmann::json::object({{"ctrlMode", Codec<vorntypes::CtrlMode>::ToJson(value.getCtrlMode())}, {"camera", Codec<vorntypes::Camera>::ToJson(value.getCamera())}});
}

TypeDesc StructCodec<vorntypes::InterfaceControlArgs>::Type() { return StructType("vorntypes::InterfaceControlArgs", {{"system", Codec<vorntypes::TelescopeSystem>::Type()}, {"dataFlow", Codec<vorntypes::DataFlow>::Type()}}); }

// With {"system": 3, "dataFlow": 2} the result names TEL_MS and BIDIRECTIONAL.
std::shared_ptr<vorntypes::InterfaceControlArgs> StructCodec<vorntypes::InterfaceControlArgs>::Read(const nlohmann::json& value) {
  auto object = vorntypes::InterfaceControlArgs::Create();
  object->setSystem(Codec<vorntypes::TelescopeSystem>::FromJson(value.at("system")));
  object->setDataFlow(Codec<vorntypes::DataFlow>::FromJson(value.at("dataFlow")));
  return object;
}

nlohmann::json StructCodec<vorntypes::InterfaceControlArgs>::Write(const vorntypes::InterfaceControlArgs& value) {
  return nlohmann::json::object({{"system", Codec<vorntypes::TelescopeSystem>::ToJson(value.getSystem())}, {"dataFlow", Codec<vorntypes::DataFlow>::ToJson(value.getDataFlow())}});
}

TypeDesc StructCodec<vornif::StartGuidingArgs>::Type() { return StructType("vornif::StartGuidingArgs", {{"camera", Codec<vorntypes::Camera>::Type()}, {"forced", Codec<bool>::Type()}}); }

std::shared_ptr<vornif::StartGuidingArgs> StructCodec<vornif::StartGuidingArgs>::Read(const nlohmann::json& value) {
  auto object = vornif::StartGuidingArgs::Create();
  object->setCamera(Codec<vorntypes::Camera>::FromJson(value.at("camera")));
  object->setForced(Codec<bool>::FromJson(value.at("forced")));
  return object;
}

// The camera becomes a number and the flag a JSON boolean: camera 5 with forced set gives
// {"camera": 5, "forced": true}.
nlohmann::json StructCodec<vornif::StartGuidingArgs>::Write(const vornif::StartGuidingArgs& value) {
  return nlohmann::json::object({{"camera", Codec<vorntypes::Camera>::ToJson(value.getCamera())}, {"forced", Codec<bool>::ToJson(value.getForced())}});
}

TypeDesc StructCodec<vornif::BlockArgs>::Type() { return StructType("vornif::BlockArgs", {{"name", Codec<std::string>::Type()}, {"values", Codec<std::vector<std::uint32_t>>::Type()}}); }

// The values keep the order of the JSON array. An empty array gives an empty vector, while a
// missing "values" key throws.
std::shared_ptr<vornif::BlockArgs> StructCodec<vornif::BlockArgs>::Read(const nlohmann::json& value) {
  auto object = vornif::BlockArgs::Create();
  object->setName(Codec<std::string>::FromJson(value.at("name")));
  object->setValues(Codec<std::vector<std::uint32_t>>::FromJson(value.at("values")));
  return object;
}

nlohmann::json StructCodec<vornif::BlockArgs>::Write(const vornif::BlockArgs& value) {
  return nlohmann::json::object({{"name", Codec<std::string>::ToJson(value.getName())}, {"values", Codec<std::vector<std::uint32_t>>::ToJson(value.getValues())}});
}

TypeDesc StructCodec<vornif::ApplyParamsArgs>::Type() { return StructType("vornif::ApplyParamsArgs", {{"task", Codec<std::string>::Type()}, {"reset", Codec<bool>::Type()}}); }

// The flag must be a JSON true or false; the library does not convert 0 or 1 to bool and throws
// type_error instead.
std::shared_ptr<vornif::ApplyParamsArgs> StructCodec<vornif::ApplyParamsArgs>::Read(const nlohmann::json& value) {
  auto object = vornif::ApplyParamsArgs::Create();
  object->setTask(Codec<std::string>::FromJson(value.at("task")));
  object->setReset(Codec<bool>::FromJson(value.at("reset")));
  return object;
}

nlohmann::json StructCodec<vornif::ApplyParamsArgs>::Write(const vornif::ApplyParamsArgs& value) {
  return nlohmann::json::object({{"task", Codec<std::string>::ToJson(value.getTask())}, {"reset", Codec<bool>::ToJson(value.getReset())}});
}

TypeDesc StructCodec<vornif::InjectDisturbanceArgs>::Type() { return StructType("vornif::InjectDisturbanceArgs", {{"point", Codec<vornif::DisturbanceInjectionInterface>::Type()}, {"value", Codec<double>::Type()}}); }

// A whole number is accepted for "value" as well, so 2 is read as 2.0.
std::shared_ptr<vornif::InjectDisturbanceArgs> StructCodec<vornif::InjectDisturbanceArgs>::Read(const nlohmann::json& value) {
  auto object = vornif::InjectDisturbanceArgs::Create();
  object->setPoint(Codec<vornif::DisturbanceInjectionInterface>::FromJson(value.at("point")));
  object->setValue(Codec<double>::FromJson(value.at("value")));
  return object;
}

nlohmann::json StructCodec<vornif::InjectDisturbanceArgs>::Write(const vornif::InjectDisturbanceArgs& value) {
  return nlohmann::json::object({{"point", Codec<vornif::DisturbanceInjectionInterface>::ToJson(value.getPoint())}, {"value", Codec<double>::ToJson(value.getValue())}});
}

// Has the same two keys as InjectDisturbanceArgs, but "point" is drawn from another enumeration: 3
// means TE_FS_LOOP here and DI_FS_TIP_TILT there. The JSON alone does not show which structure is
// meant.
TypeDesc StructCodec<vornif::RecordTelemArgs>::Type() { return StructType("vornif::RecordTelemArgs", {{"point", Codec<vornif::TelemExtractionInterface>::Type()}, {"value", Codec<double>::Type()}}); }

std::shared_ptr<vornif::RecordTelemArgs> StructCodec<vornif::RecordTelemArgs>::Read(const nlohmann::json& value) {
  auto object = vornif::RecordTelemArgs::Create();
  object->setPoint(Codec<vornif::TelemExtractionInterface>::FromJson(value.at("point")));
  object->setValue(Codec<double>::FromJson(value.at("value")));
  return object;
}

nlohmann::json StructCodec<vornif::RecordTelemArgs>::Write(const vornif::RecordTelemArgs& value) {
  return nlohmann::json::object({{"point", Codec<vornif::TelemExtractionInterface>::ToJson(value.getPoint())}, {"value", Codec<double>::ToJson(value.getValue())}});
}

}  // namespace juv::wyv::icd
