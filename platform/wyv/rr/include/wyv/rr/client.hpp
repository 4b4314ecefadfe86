// The synchronous request/reply client that each interface's generated client (zarnif::ZarnCmdsSync,
// stdif::StdCmdsSync, ...) is built on: one ZeroMQ DEALER connection to a service URI.
//
// Call sends one request and waits up to the reply time for its reply: the reply text, or
//   TimeoutException  no reply in time (a late reply is recognised by its id and dropped),
//   RemoteException   an error reply,
//   the interface's own error type (through the raiser given at construction) for an error of
//   kind "interface".
// A call that timed out is not carried out behind its caller's back (docs/request-reply.md,
// "Deadlines"):
//   - each request carries how long its caller still waits when it leaves (its reply time, or its
//     carry-out time when longer, less what the call already waited): a server that takes it up, or
//     whose framework begins its work, later than that after its arrival refuses it unrun;
//   - a request is handed to ZeroMQ only while the client has a connection (its handshake done):
//     a call made before the server is up, or while it is gone, waits for one within its reply time
//     and sends nothing when none comes, so that no request waits in ZeroMQ's queue and leaves after
//     its caller gave up; and a call whose connection ends while it waits for the reply (looked at
//     every 50 ms, before ZeroMQ could make the next one) makes its socket anew: no reply can come
//     any more, and a request that had not left yet goes with the old socket;
//   - within an OnBehalfOf (a server's handler, or the work it queued, calling on for its own
//     caller), a call waits at most as long as that caller still waits, its request carries at most
//     that, and it is not sent once that caller no longer waits.
// Query sends a command whose one effect is its reply (a status asked again and again, a keep-alive
// that only keeps the connection busy: docs/request-reply.md, "A client that must keep its
// connection"): it carries no wait, since a server that carries it out late changes nothing, and so
// answers it rather than refusing it with a line of its own.
// Calls of one client from several threads are served one after another.
#pragma once

#include "wyv/rr/errors.hpp"
#include "wyv/rr/interface.hpp"
#include "wyv/rr/qos.hpp"
#include "wyv/rr/requestWait.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace juv::wyv::rr {

class ClientBase {
 public:
  using InterfaceErrorRaiser = std::function<void(const std::string& message)>;

  // uri: the service's URI (endpoint followed by the service name). WyvException for a malformed
  // URI. The connection is made in the background; a missing server shows as a time-out.
  ClientBase(const std::string& uri, const qos::QosList& qos, const Properties& properties,
             const InterfaceDesc& iface, InterfaceErrorRaiser raiseInterfaceError);
  virtual ~ClientBase();
  ClientBase(const ClientBase&) = delete;
  ClientBase& operator=(const ClientBase&) = delete;

  // Sends the command with its arguments (a JSON array) and returns the reply text.
  std::string Call(const std::string& command, const nlohmann::json& args);
  // The same with a reply time of its own for this call, which its request carries (or the client's
  // carry-out time when longer).
  std::string Call(const std::string& command, const nlohmann::json& args, std::chrono::milliseconds replyTime);
  // Sends a command without arguments whose reply is its one effect (a query): its request carries
  // no wait; its reply is waited for `replyTime` at most (a keep-alive or status request that must
  // not hold the client as long as a command may).
  std::string Query(const std::string& command, std::chrono::milliseconds replyTime);

  // Whether the client has a connection now: its handshake with the server done and not ended
  // since. A call that got no reply while this is false had no connection to wait on (the server
  // did not accept it, or closed it); one while it is true was not answered on its connection.
  // Takes the client's lock: while a call waits, it waits with it.
  bool linked();

  // Closes the connection; later calls throw WyvException.
  void close();
  bool isClosed() const;

  const std::string& getUri() const noexcept;
  std::chrono::milliseconds getReplyTime() const noexcept;
  const InterfaceDesc& getInterface() const noexcept;
  std::shared_ptr<Wyv> getWyv() const noexcept;

  // A new data object of a generated type, made by the binding that serves this client.
  template <class T>
  std::shared_ptr<T> createDataEntity() const {
    return T::Create();
  }

 private:
  class Impl;
  std::unique_ptr<Impl> m_impl;
};

// While it lives, the calls the calling thread makes, of any client, are made on behalf of the
// request of `wait` (CurrentRequestWait, in a server's handler or the work it queued): each waits for
// its reply at most as long as that request's caller still waits, its request carries at most that,
// and none is sent once that caller no longer waits (TimeoutException "<command> not sent to <uri>:
// its caller no longer waits for the reply"). An unbounded wait bounds nothing.
class OnBehalfOf {
 public:
  explicit OnBehalfOf(const RequestWait& wait);
  ~OnBehalfOf();
  OnBehalfOf(const OnBehalfOf&) = delete;
  OnBehalfOf& operator=(const OnBehalfOf&) = delete;

 private:
  RequestWait m_wait;
  const RequestWait* m_before;
};

// Makes a generated synchronous client (T derives from ClientBase) for a service URI through the
// middleware factory: the binding serving the URI (loaded when needed), its default properties
// with `properties` laid over them, and the quality-of-service list.
template <class T>
std::unique_ptr<T> createClient(const std::string& uri, const qos::QosList& qos, const Properties& properties = {}) {
  auto binding = loadWyvForUri(uri, {});
  return std::make_unique<T>(uri, qos, binding->mergedProperties(properties));
}

}  // namespace juv::wyv::rr
