#include "envelopeFuzzTarget.hpp"

#include "wyv/rr/envelope.hpp"
#include "wyv/rr/plainJson.hpp"
#include "wyv/rr/errors.hpp"
#include "wyv/rr/serviceTable.hpp"
#include "wyv/rr/zmtp.hpp"

namespace wyv_rr_fuzz {
namespace {

using juv::wyv::rr::CommandDesc;
using juv::wyv::rr::FieldDesc;
using juv::wyv::rr::InterfaceDesc;
using juv::wyv::rr::TypeDesc;
using K = TypeDesc::Kind;

[[noreturn]] void Fail() { __builtin_trap(); }

juv::wyv::future<std::string> Ready(std::string text) { return boost::make_ready_future(std::move(text)); }

// One command per kind of argument, each answering with what it read.
InterfaceDesc MakeInterface() {
  InterfaceDesc iface;
  iface.name = "fuzz::Cmds";
  TypeDesc camera;
  camera.kind = K::kEnum;
  camera.name = "fuzz::Camera";
  camera.enumerators = {{"NONE", 0}, {"ONE", 1}};
  TypeDesc pos;
  pos.kind = K::kStruct;
  pos.name = "fuzz::Pos";
  pos.fields = {{"x", TypeDesc::Basic(K::kUInt32)}, {"gain", TypeDesc::Basic(K::kFloat)}, {"cam", camera}};
  TypeDesc values;
  values.kind = K::kSequence;
  values.name = "sequence";
  values.element = std::make_shared<TypeDesc>(TypeDesc::Basic(K::kUInt32));
  TypeDesc block;
  block.kind = K::kStruct;
  block.name = "fuzz::Block";
  block.fields = {{"name", TypeDesc::Basic(K::kString)}, {"values", values}};
  auto add = [&](std::string name, std::vector<FieldDesc> args) {
    iface.commands.push_back({name, std::move(args), "", [](juv::wyv::rr::RrEntity&, const nlohmann::json& a) {
                                return Ready(a.dump());
                              }});
  };
  add("None", {});
  add("Text", {{"t", TypeDesc::Basic(K::kString)}});
  add("Scalars", {{"b", TypeDesc::Basic(K::kBool)}, {"u8", TypeDesc::Basic(K::kUInt8)}, {"i", TypeDesc::Basic(K::kInt32)},
                  {"d", TypeDesc::Basic(K::kDouble)}});
  add("Pos", {{"p", pos}});
  add("Block", {{"b", block}});
  iface.commands.push_back({"Throw", {}, "", [](juv::wyv::rr::RrEntity&, const nlohmann::json&) -> juv::wyv::future<std::string> {
                              throw juv::wyv::rr::InterfaceException("thrown");
                            }});
  return iface;
}

class FuzzService : public juv::wyv::rr::RrEntity {
 public:
  const InterfaceDesc& GetInterfaceDescription() const override {
    static const InterfaceDesc iface = MakeInterface();
    return iface;
  }
};

// The server's reading of a connection: the input follows a valid greeting and READY, cut in two at
// a place the input chooses. Whatever it holds, no request passes the limit, a stream holds no more
// than a request and a frame header, and a refused stream keeps nothing.
void FuzzConnection(std::string_view input) {
  namespace zmtp = juv::wyv::rr::zmtp;
  constexpr zmtp::Limits kLimits{256, 64};
  std::string bytes(zmtp::kGreetingBytes, '\0');
  bytes[0] = static_cast<char>(0xff);
  bytes[9] = 0x7f;
  bytes[10] = 3;
  bytes.replace(12, 4, "NULL");
  zmtp::AppendFrame(bytes, std::string("\x05READY\x0bSocket-Type\0\0\0\x06" "DEALER", 28), false, true);
  const std::size_t cut = bytes.size() + (input.empty() ? 0 : static_cast<unsigned char>(input[0]) % (input.size() + 1));
  bytes.append(input);
  zmtp::PeerStream stream(kLimits);
  std::vector<std::string> requests;
  const bool ok = stream.Feed(std::string_view(bytes).substr(0, cut), requests) &&
                  stream.Feed(std::string_view(bytes).substr(cut), requests);
  if (stream.TakePong().size() > zmtp::kMaxPongContext + 8) Fail();
  for (const auto& r : requests) {
    if (r.size() > kLimits.maxMessageBytes) Fail();
  }
  if (!ok && (stream.Held() != 0 || stream.Refusal().empty())) Fail();
  if (ok && stream.Held() > kLimits.maxMessageBytes + 9) Fail();

  // Taken a few requests at a time, as the server takes them when its connections' requests wait,
  // the same bytes give the same requests and the same verdict.
  const std::size_t most = 1 + (input.size() > 1 ? static_cast<unsigned char>(input[1]) % 8 : 0);
  zmtp::PeerStream bounded(kLimits);
  std::vector<std::string> some;
  bool boundedOk = true;
  for (std::string_view piece : {std::string_view(bytes).substr(0, cut), std::string_view(bytes).substr(cut)}) {
    if (!boundedOk) break;
    std::size_t before = some.size();
    boundedOk = bounded.Feed(piece, some, most);
    if (some.size() - before > most) Fail();
    while (boundedOk && bounded.MoreToTake()) {
      before = some.size();
      boundedOk = bounded.Feed({}, some, most);
      if (some.size() - before > most) Fail();
    }
  }
  if (boundedOk != ok || some != requests) Fail();
}

}  // namespace

int FuzzEnvelope(const std::uint8_t* data, std::size_t size) {
  static juv::wyv::rr::ServiceTable& table = *[] {
    auto* t = new juv::wyv::rr::ServiceTable("hmq.rr://127.0.0.1:1/");
    t->Add("/Cmds", std::make_shared<FuzzService>());
    return t;
  }();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto outcome = table.Dispatch(input);
  if (!outcome.reply || outcome.pending) Fail();  // every command here answers at once
  namespace env = juv::wyv::rr::envelope;
  env::Reply reply;
  try {
    reply = env::DecodeReply(*outcome.reply);
  } catch (...) {
    Fail();  // what the server sends must decode
  }
  if (reply.id != outcome.id) Fail();
  if (outcome.badRequest && (reply.ok || reply.errorKind != env::kKindRequest)) Fail();
  if (outcome.badRequest && outcome.expired) Fail();
  if (outcome.expired && (reply.ok || reply.errorKind != env::kKindExpired)) Fail();
  try {
    (void)env::DecodeReply(input);
  } catch (const env::EnvelopeError&) {
  }
  // The quick reader gives the full parser's value or gives up.
  if (const auto quick = env::ParsePlainJson(input)) {
    const auto full = nlohmann::json::parse(input.begin(), input.end(), nullptr, false);
    if (full.is_discarded() || *quick != full || quick->dump() != full.dump()) Fail();
  }
  FuzzConnection(input);
  return 0;
}

std::vector<std::string> MakeSeedInputs() {
  return {
      R"({"v":1,"id":1,"service":"/Cmds","command":"None","args":[]})",
      R"({"v":1,"id":2,"service":"/Cmds","command":"Text","args":["hello \u00e9"]})",
      R"({"v":1,"id":3,"service":"/Cmds","command":"Scalars","args":[true,255,-2147483648,1.5e300]})",
      R"({"v":1,"id":4,"service":"/Cmds","command":"Pos","args":[{"x":4294967295,"gain":0.5,"cam":1}]})",
      R"({"v":1,"id":5,"service":"/Cmds","command":"Block","args":[{"name":"b","values":[1,2,3,4,5]}]})",
      R"({"v":1,"id":6,"service":"/Cmds","command":"Throw","args":[]})",
      // A deadline long past (refused unrun) and one far ahead (carried out).
      R"({"v":1,"id":9,"service":"/Cmds","command":"None","deadline":1000000000,"args":[]})",
      R"({"v":1,"id":10,"service":"/Cmds","command":"Text","deadline":9223372036854775807,"args":["x"]})",
      R"({"v":1,"id":7,"reply":"OK"})",
      R"({"v":1,"id":8,"error":{"kind":"request","message":"no"}})",
  };
}

}  // namespace wyv_rr_fuzz
