// The synchronous request/reply client that each interface's generated client (zarnif::ZarnCmdsSync,
// stdif::StdCmdsSync, ...) is built on: one ZeroMQ DEALER connection to a service URI.
//
// Call sends one request and waits up to the reply time for its reply: the reply text, or
//   TimeoutException  no reply in time (a late reply is recognised by its id and dropped),
//   RemoteException   an error reply,
//   the interface's own error type (through the raiser given at construction) for an error of
//   kind "interface".
// Each request carries how long its caller waits (its reply time, or its carry-out time): a server
// that takes it up later than that after its arrival (it was stopped, or its queue was long) refuses
// it unrun, so that a call that timed out is not carried out behind its caller's back
// (docs/request-reply.md, "Deadlines").
// Calls of one client from several threads are served one after another.
#pragma once

#include "wyv/rr/errors.hpp"
#include "wyv/rr/interface.hpp"
#include "wyv/rr/qos.hpp"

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
  // The same with a reply time of its own for this call (a keep-alive request that must not hold
  // the client as long as a command may).
  std::string Call(const std::string& command, const nlohmann::json& args, std::chrono::milliseconds replyTime);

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

// Makes a generated synchronous client (T derives from ClientBase) for a service URI through the
// middleware factory: the binding serving the URI (loaded when needed), its default properties
// with `properties` laid over them, and the quality-of-service list.
template <class T>
std::unique_ptr<T> createClient(const std::string& uri, const qos::QosList& qos, const Properties& properties = {}) {
  auto binding = loadWyvForUri(uri, {});
  return std::make_unique<T>(uri, qos, binding->mergedProperties(properties));
}

}  // namespace juv::wyv::rr
