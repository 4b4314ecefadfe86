// The request/reply envelope: one JSON object per ZeroMQ message (docs/request-reply.md).
//
//   request  {"v":1,"id":7,"service":"/ZarnCmds","command":"SetCRef","timeout":5000,"args":[{...}]}
//   reply    {"v":1,"id":7,"reply":"OK"}
//   error    {"v":1,"id":7,"error":{"kind":"request","message":"..."}}
//
// A request's "timeout" (optional) is how long its caller still waits for the reply when it sends
// the request, in milliseconds; a server refuses a request whose turn comes later than that after it
// reached the server's host, without carrying it out. "deadline" (optional, read for one release, from
// callers that send no "timeout") is the time its caller stops waiting, in TAI nanoseconds since
// 1970-01-01T00:00:00 TAI (hirlo::Hirlo), judged on the server's clock. Neither: the caller waits as
// long as it takes.
//
// Error kinds: "request" (the envelope, the service, the command or an argument is wrong),
// "expired" (the request's turn came after its deadline: it was not carried out), "interface" (the
// service failed with its interface's error type), "server" (the service failed otherwise). Decoding never trusts the input: every field is checked, and a failure is an
// EnvelopeError that carries the request id when one could be read (else 0).
#pragma once

#include "wyv/wyv.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace juv::wyv::rr::envelope {

inline constexpr int kVersion = 1;
inline constexpr const char* kKindRequest = "request";
inline constexpr const char* kKindExpired = "expired";
inline constexpr const char* kKindInterface = "interface";
inline constexpr const char* kKindServer = "server";

class EnvelopeError : public WyvException {
 public:
  EnvelopeError(const std::string& message, std::uint64_t id) : WyvException(message), m_id(id) {}
  std::uint64_t Id() const noexcept { return m_id; }

 private:
  std::uint64_t m_id;
};

struct Request {
  std::uint64_t id = 0;
  std::string service;  // the service's path: the endpoint's path followed by its name
  std::string command;
  nlohmann::json args = nlohmann::json::array();
  std::optional<std::int64_t> deadline;  // TAI nanoseconds since 1970 TAI; nullopt: none
  std::optional<std::uint32_t> timeout;  // ms its caller waits from the send; nullopt: none
};

struct Reply {
  std::uint64_t id = 0;
  bool ok = false;
  std::string text;        // ok: the reply
  std::string errorKind;   // !ok
  std::string errorMessage;
};

std::string EncodeRequest(std::uint64_t id, const std::string& service, const std::string& command,
                          const nlohmann::json& args, std::optional<std::int64_t> deadline = std::nullopt,
                          std::optional<std::uint32_t> timeout = std::nullopt);
inline std::string EncodeRequest(const Request& request) {
  return EncodeRequest(request.id, request.service, request.command, request.args, request.deadline, request.timeout);
}
Request DecodeRequest(std::string_view bytes);
std::string EncodeReply(std::uint64_t id, const std::string& text);
std::string EncodeError(std::uint64_t id, const std::string& kind, const std::string& message);
Reply DecodeReply(std::string_view bytes);

}  // namespace juv::wyv::rr::envelope
