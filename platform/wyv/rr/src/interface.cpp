/*
 * Checks JSON values against run-time descriptions of commands and their types, prints those
 * descriptions, and picks the reply and carry-out times from a list of QoS settings. A check walks
 * type and value together and returns the text of the first misfit; an empty string means that the
 * value fits. The way to the value is kept as links on the stack and becomes text only for an
 * error.
 */
#include "wyv/rr/interface.hpp"
#include "wyv/rr/qos.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cfloat>
#include <limits>
#include <stdexcept>

namespace juv::wyv::rr {

namespace qos {
QoS::~QoS() = default;

ReplyTime::ReplyTime(std::chrono::milliseconds time) : m_time(time) {
  if (time.count() <= 0) {
    throw std::invalid_argument(fmt::format("Reply time must be above 0 ms, got {} ms", time.count()));
  }
}

// The last ReplyTime in the list wins, and without one the default holds. The cast passes over
// null entries and other kinds of QoS.
std::chrono::milliseconds ReplyTimeOf(const QosList& qos) {
  std::chrono::milliseconds time = kDefaultReplyTime;
  for (const auto& q : qos) {
    if (const auto* r = dynamic_cast<const ReplyTime*>(q.get())) time = r->getTime();
  }
  return time;
}

CarryOutTime::CarryOutTime(std::chrono::milliseconds time) : m_time(time) {
  if (time.count() <= 0) {
    throw std::invalid_argument(fmt::format("Carry-out time must be above 0 ms, got {} ms", time.count()));
  }
}

// The last CarryOutTime wins but is raised to the reply time: with a reply time of 500 ms, 200
// gives 500 and 800 gives 800. Without one the result is the reply time.
std::chrono::milliseconds CarryOutTimeOf(const QosList& qos) {
  std::chrono::milliseconds time = ReplyTimeOf(qos);
  for (const auto& q : qos) {
    if (const auto* c = dynamic_cast<const CarryOutTime*>(q.get())) time = std::max(c->getTime(), ReplyTimeOf(qos));
  }
  return time;
}
}  // namespace qos

RrEntity::~RrEntity() = default;

TypeDesc TypeDesc::Basic(Kind kind) {
  TypeDesc t;
  t.kind = kind;
  switch (kind) {
    case Kind::kString: t.name = "string"; break;
    case Kind::kBool: t.name = "bool"; break;
    case Kind::kUInt8: t.name = "uint8"; break;
    case Kind::kInt32: t.name = "int32"; break;
    case Kind::kUInt32: t.name = "uint32"; break;
    case Kind::kFloat: t.name = "float"; break;
    case Kind::kDouble: t.name = "double"; break;
    default: throw std::logic_error("TypeDesc::Basic needs a basic kind");
  }
  return t;
}

// The pointer leads into commands, so it is good only while that list stays unchanged; null when
// no name matches.
const CommandDesc* InterfaceDesc::Find(const std::string& command) const {
  for (const auto& c : commands) {
    if (c.name == command) return &c;
  }
  return nullptr;
}

namespace {

// A dump over 40 bytes is cut to 37 and three dots. The replace handler keeps invalid UTF-8 from
// making dump throw.
std::string Shown(const nlohmann::json& value) {
  std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (text.size() > 40) text = text.substr(0, 37) + "...";
  return text;
}

std::string Expected(const TypeDesc& type, const nlohmann::json& value, const std::string& path) {
  return fmt::format("{}: expected {}, got {}", path, type.name, Shown(value));
}

// An integer value within [lo, hi]; false for anything else.
bool IntegerIn(const nlohmann::json& v, long double lo, long double hi) {
  // An unsigned value is not tested against lo, which holds only while each caller's lo is 0 or
  // below.
  if (v.is_number_unsigned()) return static_cast<long double>(v.get<std::uint64_t>()) <= hi;
  if (v.is_number_integer()) {
    const auto x = static_cast<long double>(v.get<std::int64_t>());
    return x >= lo && x <= hi;
  }
  // A number written as 3.0 is a float to the JSON library, so it ends here and fits no integer
  // type.
  return false;
}

}  // namespace

namespace {

// Where a checked value sits ("SetCRef argument 1 (ref).refPosX"), written out only for an error:
// a value that fits costs no text.
struct PathPart {
  // Parent and names are borrowed from the caller, so a link must not outlive the Check call it is
  // made for.
  const PathPart* parent = nullptr;
  const std::string* text = nullptr;  // the whole path so far, or
  const std::string* field = nullptr;  // a field of the parent, or
  std::size_t index = 0;              // an element of the parent

  // Recurses up to the root's text: root "arg", field "pos", then index 2 gives "arg.pos[2]".
  std::string Text() const {
    if (text != nullptr) return *text;
    if (field != nullptr) return parent->Text() + "." + *field;
    return fmt::format("{}[{}]", parent->Text(), index);
  }
};

std::string Check(const TypeDesc& type, const nlohmann::json& value, const PathPart& path) {
  using K = TypeDesc::Kind;
  switch (type.kind) {
    case K::kString: return value.is_string() ? std::string() : Expected(type, value, path.Text());
    case K::kBool: return value.is_boolean() ? std::string() : Expected(type, value, path.Text());
    case K::kUInt8: return IntegerIn(value, 0, 255) ? std::string() : Expected(type, value, path.Text());
    case K::kInt32:
    // An enum is held to the int32 range only, not to its enumerators: a number without a name
    // passes.
    case K::kEnum:
      return IntegerIn(value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max())
                 ? std::string()
                 : Expected(type, value, path.Text());
    case K::kUInt32:
      return IntegerIn(value, 0, std::numeric_limits<std::uint32_t>::max()) ? std::string() : Expected(type, value, path.Text());
    case K::kFloat:
      if (!value.is_number()) return Expected(type, value, path.Text());
      // The JSON number is read as a double, so 1e39 is a number yet exceeds FLT_MAX (about
      // 3.4e38) and is refused.
      return std::fabs(value.get<double>()) <= FLT_MAX
                 ? std::string()
                 : fmt::format("{}: {} is out of the range of float", path.Text(), Shown(value));
    case K::kDouble: return value.is_number() ? std::string() : Expected(type, value, path.Text());
    case K::kStruct: {
      if (!value.is_object()) return Expected(type, value, path.Text());
      for (const auto& f : type.fields) {
        const auto it = value.find(f.name);
        if (it == value.end()) return fmt::format("{}: field '{}' of {} is missing", path.Text(), f.name, type.name);
        if (auto error = Check(f.type, *it, PathPart{&path, nullptr, &f.name}); !error.empty()) return error;
      }
      // Each declared field was found above, so a misspelt key has already been reported as a
      // missing field; this loop catches the extra ones.
      for (const auto& [key, v] : value.items()) {
        bool known = false;
        for (const auto& f : type.fields) known = known || f.name == key;
        if (!known) return fmt::format("{}: {} has no field '{}'", path.Text(), type.name, key);
      }
      return {};
    }
    case K::kSequence: {
      if (!value.is_array()) return Expected(type, value, path.Text());
      // A sequence type must have its element set, as it is dereferenced here. An empty array fits
      // whatever the element is.
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (auto error = Check(*type.element, value[i], PathPart{&path, nullptr, nullptr, i}); !error.empty()) return error;
      }
      return {};
    }
  }
  return fmt::format("{}: unknown type", path.Text());
}

}  // namespace

std::string CheckValue(const TypeDesc& type, const nlohmann::json& value, const std::string& path) {
  return Check(type, value, PathPart{nullptr, &path});
}

std::string CheckArguments(const CommandDesc& command, const nlohmann::json& args) {
  if (!args.is_array()) return fmt::format("{}: the arguments must be an array, got {}", command.name, Shown(args));
  // The counts must agree before the loop below indexes both lists with one i. The error shows the
  // signature: "Move takes 2 arguments (x: float, y: float), got 1".
  if (args.size() != command.args.size()) {
    std::string list;
    for (const auto& a : command.args) list += (list.empty() ? "" : ", ") + a.name + ": " + a.type.name;
    return fmt::format("{} takes {} argument{}{}, got {}", command.name, command.args.size(),
                       command.args.size() == 1 ? "" : "s", list.empty() ? "" : " (" + list + ")", args.size());
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    static const std::string kUnnamed;
    // Only the verdict of this first check is used; a misfit is checked again with its real path
    // to get the message.
    if (Check(command.args[i].type, args[i], PathPart{nullptr, &kUnnamed}).empty()) continue;
    // Only a misfit pays for the text of its path.
    const auto path = fmt::format("{} argument {} ({})", command.name, i + 1, command.args[i].name);
    return CheckValue(command.args[i].type, args[i], path);
  }
  return {};
}

// Nested types are unfolded in place: a sequence of a struct P with one float x reads
// "sequence<P{x: float}>".
std::string Describe(const TypeDesc& type) {
  using K = TypeDesc::Kind;
  switch (type.kind) {
    case K::kEnum: {
      std::string text = type.name + "{";
      for (std::size_t i = 0; i < type.enumerators.size(); ++i) {
        text += fmt::format("{}{}={}", i ? ", " : "", type.enumerators[i].first, type.enumerators[i].second);
      }
      return text + "}";
    }
    case K::kStruct: {
      std::string text = type.name + "{";
      for (std::size_t i = 0; i < type.fields.size(); ++i) {
        text += fmt::format("{}{}: {}", i ? ", " : "", type.fields[i].name, Describe(type.fields[i].type));
      }
      return text + "}";
    }
    case K::kSequence: return "sequence<" + Describe(*type.element) + ">";
    default: return type.name;
  }
}

std::string DescribeInterface(const InterfaceDesc& iface) {
  std::string text = iface.name + "\n";
  for (const auto& c : iface.commands) {
    std::string line = "  " + c.name;
    for (const auto& a : c.args) line += " <" + a.name + ": " + Describe(a.type) + ">";
    text += line + "\n";
    if (!c.help.empty()) text += "      " + c.help + "\n";
  }
  return text;
}

}  // namespace juv::wyv::rr
