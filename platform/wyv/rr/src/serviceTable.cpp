#include "wyv/rr/serviceTable.hpp"

#include "wyv/rr/endpoint.hpp"
#include "wyv/rr/envelope.hpp"
#include "wyv/rr/errors.hpp"

#include "hirlo/hirlo.hpp"

#include <fmt/format.h>

namespace juv::wyv::rr {

namespace env = envelope;

namespace {

// The endpoint's path, ending in "/": what its services' paths begin with ("/" for an endpoint
// without one).
std::string PathOfEndpoint(const std::string& endpoint) {
  std::string path = "/";
  try {
    path = ParseEndpoint(endpoint).path;
  } catch (const std::exception&) {
  }
  if (path.empty() || path.back() != '/') path += '/';
  return path;
}

// How far `now` is past `deadline` (now > deadline), in whole milliseconds: the difference of any two
// int64 values fits an unsigned one, taken modulo 2^64.
std::uint64_t PastMs(std::int64_t now, std::int64_t deadline) {
  return (static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(deadline)) / 1'000'000;
}

}  // namespace

ServiceTable::ServiceTable(std::string endpoint)
    : m_endpoint(std::move(endpoint)), m_path(PathOfEndpoint(m_endpoint)) {}

std::string ServiceTable::NameOf(const std::string& path) const {
  const bool under = path.size() > m_path.size() && path.compare(0, m_path.size(), m_path) == 0;
  return under ? path.substr(m_path.size()) : path;
}

void ServiceTable::Add(const std::string& path, std::shared_ptr<RrEntity> service) {
  std::lock_guard lock(m_mutex);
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

std::optional<std::string> ServiceTable::ReplyFor(std::uint64_t id, future<std::string>& done) {
  if (!done.valid()) return std::nullopt;
  try {
    return env::EncodeReply(id, done.get());
  } catch (const boost::broken_promise&) {
    return std::nullopt;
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
    out.id = e.Id();
    return reject(e.what());
  }
  out.id = req.id;
  out.label = req.service + "." + req.command;
  if (req.timeout) {
    // Its caller stopped waiting, or may have: carrying it out now could change what the caller was
    // told failed. What it waited is judged from its arrival here, whatever the caller's clock says.
    const auto now = std::chrono::steady_clock::now();
    const auto least = std::chrono::duration_cast<std::chrono::milliseconds>(now - arrived.latest).count();
    const auto most = std::chrono::duration_cast<std::chrono::milliseconds>(now - arrived.earliest).count();
    const auto waits = static_cast<std::int64_t>(*req.timeout);
    if (least > waits) {
      out.refusal = fmt::format("{}.{} not carried out: its turn came {} ms after it reached this host, past the {} "
                                "ms its caller waits for the reply (its caller no longer waits for the reply)",
                                NameOf(req.service), req.command,
                                most > least ? fmt::format("{} to {}", least, most) : std::to_string(least), waits);
    } else if (most > waits) {
      out.refusal = fmt::format("{}.{} not carried out: its turn came {} to {} ms after it reached this host, and its "
                                "caller waits {} ms for the reply (its bytes waited unread with later ones, so when it "
                                "came is not known more closely: its caller may no longer wait for the reply)",
                                NameOf(req.service), req.command, least, most, waits);
    }
    if (!out.refusal.empty()) {
      out.expired = true;
      out.reply = env::EncodeError(out.id, env::kKindExpired, out.refusal);
      return out;
    }
  } else if (req.deadline) {
    // An older caller's: its own clock's instant, judged on this host's.
    const std::int64_t now = hirlo::Hirlo::now().time_since_epoch().count();
    if (now > *req.deadline) {
      out.expired = true;
      out.refusal = fmt::format("{}.{} not carried out: its turn came {} ms after its deadline, {} (its caller no "
                                "longer waits for the reply)",
                                NameOf(req.service), req.command, PastMs(now, *req.deadline),
                                hirlo::ToString(hirlo::Hirlo::time_point(hirlo::Hirlo::duration(*req.deadline))));
      out.reply = env::EncodeError(out.id, env::kKindExpired, out.refusal);
      return out;
    }
  }

  std::shared_ptr<RrEntity> service;
  {
    std::lock_guard lock(m_mutex);
    if (auto it = m_services.find(req.service); it != m_services.end()) service = it->second;
  }
  if (!service) {
    // Named as the client names them beside the endpoint (vornctl ENDPOINT SERVICE ...), not by path.
    std::string known;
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
    auto f = command->invoke(*service, req.args);
    if (f.is_ready() || !f.valid()) {
      out.reply = ReplyFor(out.id, f);
    } else {
      out.pending.emplace(std::move(f));
    }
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
