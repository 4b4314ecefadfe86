#include "wyv/rr/envelope.hpp"

#include "wyv/rr/plainJson.hpp"

#include <fmt/format.h>

#include <charconv>
#include <limits>

namespace juv::wyv::rr::envelope {

namespace {

constexpr int kMaxNesting = 32;

// The deepest nesting of arrays and objects in a JSON text, strings skipped. Checked before
// parsing, so that no later step (printing a value in an error, freeing it) recurses deeply.
int MaxNesting(std::string_view text) {
  int depth = 0, deepest = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') inString = true;
    else if (c == '[' || c == '{') deepest = std::max(deepest, ++depth);
    else if (c == ']' || c == '}') --depth;
  }
  return deepest;
}

nlohmann::json ParseObject(std::string_view bytes, const char* what) {
  if (MaxNesting(bytes) > kMaxNesting) {
    throw EnvelopeError(fmt::format("The {} nests deeper than {} levels", what, kMaxNesting), 0);
  }
  // The envelopes this library writes take the quick reader; anything else the full parser.
  auto plain = ParsePlainJson(bytes);
  auto doc = plain ? std::move(*plain) : nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (doc.is_discarded()) throw EnvelopeError(fmt::format("The {} is not a JSON document", what), 0);
  if (!doc.is_object()) throw EnvelopeError(fmt::format("The {} must be a JSON object", what), 0);
  return doc;
}

std::uint64_t ReadId(const nlohmann::json& doc, const char* what) {
  const auto it = doc.find("id");
  if (it == doc.end() || !it->is_number_unsigned()) {
    // A non-negative integer parses as unsigned; anything else has no usable id.
    throw EnvelopeError(fmt::format("The {} has no valid id (an unsigned integer)", what), 0);
  }
  return it->get<std::uint64_t>();
}

void CheckVersion(const nlohmann::json& doc, const char* what, std::uint64_t id) {
  const auto it = doc.find("v");
  if (it == doc.end() || !it->is_number_integer()) {
    throw EnvelopeError(fmt::format("The {} has no envelope version \"v\"", what), id);
  }
  if (it->get<std::int64_t>() != kVersion) {
    throw EnvelopeError(fmt::format("Unsupported envelope version {} (this side speaks {})", it->dump(), kVersion), id);
  }
}

std::string ReadText(const nlohmann::json& doc, const char* key, const char* what, std::uint64_t id) {
  const auto it = doc.find(key);
  if (it == doc.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
    throw EnvelopeError(fmt::format("The {} has no \"{}\" text", what, key), id);
  }
  return it->get<std::string>();
}

// The last member of that name, or null.
nlohmann::json* Member(PlainMembers& members, std::string_view key) {
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

bool IsVersion(const nlohmann::json* v) { return v && v->is_number_integer() && v->get<std::int64_t>() == kVersion; }
bool IsId(const nlohmann::json* id) { return id && id->is_number_unsigned(); }
bool IsText(const nlohmann::json* t) { return t && t->is_string() && !t->get_ref<const std::string&>().empty(); }

// An integer within int64_t: a non-negative one parses as unsigned, and may be beyond the range.
bool IsDeadline(const nlohmann::json& d) {
  return d.is_number_integer() &&
         (!d.is_number_unsigned() || d.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
}

// A whole number of milliseconds within uint32_t.
bool IsTimeout(const nlohmann::json& t) {
  return t.is_number_unsigned() && t.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max();
}

constexpr const char* kTimeoutFault =
    "The request's \"timeout\" must be a whole number of milliseconds from 0 to 4294967295";

// A plain, well-formed request as this library writes it, read member by member; nullopt for
// anything else, which the full reading below takes (and refuses with the reason).
std::optional<Request> QuickRequest(std::string_view bytes) {
  auto members = ParsePlainMembers(bytes);
  if (!members) return std::nullopt;
  const auto* id = Member(*members, "id");
  const auto* service = Member(*members, "service");
  const auto* command = Member(*members, "command");
  auto* args = Member(*members, "args");
  const auto* deadline = Member(*members, "deadline");
  const auto* timeout = Member(*members, "timeout");
  if (!IsId(id) || !IsVersion(Member(*members, "v")) || !IsText(service) || !IsText(command) ||
      (args && !args->is_array()) || (deadline && !IsDeadline(*deadline)) || (timeout && !IsTimeout(*timeout))) {
    return std::nullopt;
  }
  Request r;
  r.id = id->get<std::uint64_t>();
  r.service = service->get<std::string>();
  r.command = command->get<std::string>();
  if (args) r.args = std::move(*args);
  if (deadline) r.deadline = deadline->get<std::int64_t>();
  if (timeout) r.timeout = static_cast<std::uint32_t>(timeout->get<std::uint64_t>());
  return r;
}

// The same for a reply that carries its text.
std::optional<Reply> QuickReply(std::string_view bytes) {
  auto members = ParsePlainMembers(bytes);
  if (!members) return std::nullopt;
  const auto* id = Member(*members, "id");
  const auto* text = Member(*members, "reply");
  if (!IsId(id) || !IsVersion(Member(*members, "v")) || !text || !text->is_string()) return std::nullopt;
  Reply r;
  r.id = id->get<std::uint64_t>();
  r.ok = true;
  r.text = text->get<std::string>();
  return r;
}

}  // namespace

namespace {

// A JSON text of a string (quoted and escaped).
void AppendQuoted(std::string& out, const std::string& text) {
  if (AppendPlainQuoted(out, text)) return;
  out += nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// {"v":<version>,"id":<id>,
void AppendHead(std::string& out, std::uint64_t id) {
  char digits[24];
  out += R"({"v":)";
  out.append(digits, std::to_chars(digits, digits + sizeof digits, kVersion).ptr);
  out += R"(,"id":)";
  out.append(digits, std::to_chars(digits, digits + sizeof digits, id).ptr);
  out += ',';
}

}  // namespace

// The envelopes are written field by field rather than through a JSON object: this runs once per
// call on both sides, and the object's allocations cost more than the text.
std::string EncodeRequest(std::uint64_t id, const std::string& service, const std::string& command,
                          const nlohmann::json& args, std::optional<std::int64_t> deadline,
                          std::optional<std::uint32_t> timeout) {
  std::string out;
  out.reserve(128 + service.size() + command.size());
  AppendHead(out, id);
  out += R"("service":)";
  AppendQuoted(out, service);
  out += R"(,"command":)";
  AppendQuoted(out, command);
  if (deadline) {
    char digits[24];
    out += R"(,"deadline":)";
    out.append(digits, std::to_chars(digits, digits + sizeof digits, *deadline).ptr);
  }
  if (timeout) {
    char digits[24];
    out += R"(,"timeout":)";
    out.append(digits, std::to_chars(digits, digits + sizeof digits, *timeout).ptr);
  }
  out += R"(,"args":)";
  out += args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  out += '}';
  return out;
}

Request DecodeRequest(std::string_view bytes) {
  // The quick reader itself gives up beyond kMaxNesting levels.
  if (auto quick = QuickRequest(bytes)) return std::move(*quick);
  auto doc = ParseObject(bytes, "request");
  Request r;
  r.id = ReadId(doc, "request");
  CheckVersion(doc, "request", r.id);
  r.service = ReadText(doc, "service", "request", r.id);
  r.command = ReadText(doc, "command", "request", r.id);
  if (const auto it = doc.find("args"); it != doc.end()) {
    if (!it->is_array()) throw EnvelopeError("The request's \"args\" must be an array", r.id);
    r.args = std::move(*it);
  }
  if (const auto it = doc.find("deadline"); it != doc.end()) {
    if (!IsDeadline(*it)) {
      throw EnvelopeError(
          "The request's \"deadline\" must be an integer of TAI nanoseconds since 1970 (a signed 64-bit value)", r.id);
    }
    r.deadline = it->get<std::int64_t>();
  }
  if (const auto it = doc.find("timeout"); it != doc.end()) {
    if (!IsTimeout(*it)) throw EnvelopeError(kTimeoutFault, r.id);
    r.timeout = static_cast<std::uint32_t>(it->get<std::uint64_t>());
  }
  return r;
}

std::string EncodeReply(std::uint64_t id, const std::string& text) {
  std::string out;
  out.reserve(32 + text.size());
  AppendHead(out, id);
  out += R"("reply":)";
  AppendQuoted(out, text);
  out += '}';
  return out;
}

std::string EncodeError(std::uint64_t id, const std::string& kind, const std::string& message) {
  nlohmann::json doc = {{"v", kVersion}, {"id", id}, {"error", {{"kind", kind}, {"message", message}}}};
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Reply DecodeReply(std::string_view bytes) {
  // The quick reader itself gives up beyond kMaxNesting levels.
  if (auto quick = QuickReply(bytes)) return std::move(*quick);
  const auto doc = ParseObject(bytes, "reply");
  Reply r;
  r.id = ReadId(doc, "reply");
  CheckVersion(doc, "reply", r.id);
  if (const auto it = doc.find("reply"); it != doc.end()) {
    if (!it->is_string()) throw EnvelopeError("The reply's \"reply\" must be a text", r.id);
    r.ok = true;
    r.text = it->get<std::string>();
    return r;
  }
  const auto err = doc.find("error");
  if (err == doc.end() || !err->is_object()) throw EnvelopeError("The reply has neither \"reply\" nor \"error\"", r.id);
  r.errorKind = ReadText(*err, "kind", "error reply", r.id);
  const auto msg = err->find("message");
  if (msg == err->end() || !msg->is_string()) throw EnvelopeError("The error reply has no \"message\" text", r.id);
  r.errorMessage = msg->get<std::string>();
  return r;
}

}  // namespace juv::wyv::rr::envelope
