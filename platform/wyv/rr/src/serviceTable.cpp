/*
 * Keeps a locked map from path to service and turns one encoded request into an outcome. Dispatch
 * decodes the payload, turns away a request whose wait has run out, finds the service and command,
 * checks the arguments and invokes the handler. A future that is already finished goes through
 * ReplyFor at once; an unfinished one is handed back in the outcome together with the request's
 * id. The mutex guards just the map, so handlers run without it.
 */
#include "wyv/rr/serviceTable.hpp"

#include "wyv/rr/endpoint.hpp"
#include "wyv/rr/envelope.hpp"
#include "wyv/rr/errors.hpp"

#include <fmt/format.h>

namespace juv::wyv::rr {

namespace env = envelope;

namespace {

// The endpoint's path, ending in "/": what its services' paths begin with ("/" for an endpoint
// without one).
std::string PathOfEndpoint(const std::string& endpoint) {
  // Stays "/" when ParseEndpoint throws, so construction does not fail on an endpoint that cannot
  // be parsed.
  std::string path = "/";
  try {
    path = ParseEndpoint(endpoint).path;
  } catch (const std::exception&) {
  }
  if (path.empty() || path.back() != '/') path += '/';
  return path;
}

}  // namespace

// m_path is computed from the member because the parameter has been moved from, so m_endpoint must
// be declared before m_path.
ServiceTable::ServiceTable(std::string endpoint)
    : m_endpoint(std::move(endpoint)), m_path(PathOfEndpoint(m_endpoint)) {}

std::string ServiceTable::NameOf(const std::string& path) const {
  // The strict size test keeps the result from being empty. With m_path "/a/", "/a/b" gives "b",
  // while "/a/" and "/c/b" come back whole.
  const bool under = path.size() > m_path.size() && path.compare(0, m_path.size(), m_path) == 0;
  return under ? path.substr(m_path.size()) : path;
}

void ServiceTable::Add(const std::string& path, std::shared_ptr<RrEntity> service) {
  std::lock_guard lock(m_mutex);
  // A service already held under this path is replaced.
  m_services[path] = std::move(service);
}

void ServiceTable::Remove(const std::string& path) {
  std::lock_guard lock(m_mutex);
  m_services.erase(path);
}

std::vector<std::string> ServiceTable::Paths() const {
  std::lock_guard lock(m_mutex);
  std::vector<std::string> paths;
  for (const auto& [p, s] : m_services) paths.push_back(p);
  return paths;
}

// Waits in get() if the future is not ready, so Dispatch tests readiness first. No value means
// there is nothing to send: the future was invalid or its promise was broken. The broken_promise
// handler must precede std::exception, its base, or an abandoned request would be answered as a
// server error.
std::optional<std::string> ServiceTable::ReplyFor(std::uint64_t id, future<std::string>& done, std::string* refusal) {
  if (!done.valid()) return std::nullopt;
  try {
    // Encoding sits inside the try, so an exception it throws is answered as an error too.
    return env::EncodeReply(id, done.get());
  } catch (const boost::broken_promise&) {
    return std::nullopt;
  } catch (const ExpiredException& e) {
    if (refusal != nullptr) *refusal = e.what();
    return env::EncodeError(id, env::kKindExpired, e.what());
  } catch (const InterfaceException& e) {
    return env::EncodeError(id, env::kKindInterface, e.what());
  } catch (const std::exception& e) {
    return env::EncodeError(id, env::kKindServer, e.what());
  } catch (...) {
    return env::EncodeError(id, env::kKindServer, "the service failed with an unknown exception");
  }
}

ServiceTable::Outcome ServiceTable::Dispatch(std::string_view payload, Arrival arrived) const {
  Outcome out;
  auto reject = [&](const std::string& message) -> Outcome {
    out.reply = env::EncodeError(out.id, env::kKindRequest, message);
    out.badRequest = true;
    out.refusal = message;
    return std::move(out);
  };
  env::Request req;
  try {
    req = env::DecodeRequest(payload);
  } catch (const env::EnvelopeError& e) {
    // The exception carries an id, so even a payload that fails to decode is answered under it.
    out.id = e.Id();
    return reject(e.what());
  }
  out.id = req.id;
  out.label = req.service + "." + req.command;
  // Its caller stopped waiting, or may have: carrying it out now could change what the caller was
  // told failed.
  const RequestWait wait = req.timeout  ? RequestWait(NameOf(req.service) + "." + req.command, arrived,
                                                      std::chrono::milliseconds(*req.timeout))
                           : req.deadline ? RequestWait::Until(NameOf(req.service) + "." + req.command, *req.deadline)
                                          : RequestWait();
  // A timeout takes precedence over a deadline when both are given. This comes before the lookup,
  // so a late request for an unknown service counts as expired, not as a bad request.
  if (wait.Bounded()) {
    if (std::string refusal = wait.Refusal(); !refusal.empty()) {
      out.expired = true;
      out.refusal = std::move(refusal);
      out.reply = env::EncodeError(out.id, env::kKindExpired, out.refusal);
      return out;
    }
  }

  // This copy keeps the service alive through the call even if Remove drops it from the map
  // meanwhile.
  std::shared_ptr<RrEntity> service;
  {
    std::lock_guard lock(m_mutex);
    if (auto it = m_services.find(req.service); it != m_services.end()) service = it->second;
  }
  if (!service) {
    // Named as the client names them beside the endpoint (vornctl ENDPOINT SERVICE ...), not by path.
    std::string known;
    // Paths locks the mutex itself, which is why the lookup's lock ends with its own block.
    for (const auto& p : Paths()) known += (known.empty() ? "" : ", ") + NameOf(p);
    return reject(fmt::format("Unknown service '{}' at {} (services: {})", NameOf(req.service), m_endpoint,
                              known.empty() ? "none" : known));
  }
  const InterfaceDesc& iface = service->GetInterfaceDescription();
  const CommandDesc* command = iface.Find(req.command);
  if (command == nullptr) {
    std::string known;
    for (const auto& c : iface.commands) known += (known.empty() ? "" : ", ") + c.name;
    return reject(fmt::format("Unknown command '{}' of service '{}' ({}; commands: {})", req.command,
                              NameOf(req.service), iface.name, known));
  }
  if (auto error = CheckArguments(*command, req.args); !error.empty()) return reject(error);

  try {
    const ServingRequest serving(wait);  // the handler's, and the work it queues
    auto f = command->invoke(*service, req.args);
    if (f.is_ready() || !f.valid()) {
      out.reply = ReplyFor(out.id, f, &out.refusal);
      // ReplyFor fills the refusal on expiry alone, and it is still empty before the call, so text
      // here marks the request as expired.
      out.expired = !out.refusal.empty();
    } else {
      out.pending.emplace(std::move(f));
    }
  } catch (const ExpiredException& e) {
    // These handlers answer what invoke throws directly; exceptions stored in the future are
    // answered by ReplyFor, without the label.
    out.expired = true;
    out.refusal = e.what();
    out.reply = env::EncodeError(out.id, env::kKindExpired, out.refusal);
  } catch (const InterfaceException& e) {
    out.reply = env::EncodeError(out.id, env::kKindInterface, e.what());
  } catch (const std::exception& e) {
    out.reply = env::EncodeError(out.id, env::kKindServer, fmt::format("{} failed: {}", out.label, e.what()));
  } catch (...) {
    out.reply = env::EncodeError(out.id, env::kKindServer, fmt::format("{} failed with an unknown exception", out.label));
  }
  return out;
}

}  // namespace juv::wyv::rr
