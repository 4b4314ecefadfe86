// Errors of request/reply calls, all middleware exceptions (juv::wyv::WyvException).
//
// TimeoutException: no reply within the client's reply time.
// RemoteException: the server answered with an error (a malformed request, an unknown service or
//   command, arguments of the wrong type, or a handler that failed).
// InterfaceException: the base of each interface's own error type (zarnif::ZarnException, ...). A
//   service handler that fails with one is answered with an error of kind "interface", and the
//   interface's synchronous client raises the interface's own type with the same message.
// ExpiredException: a request's work refused when it was to begin, its caller's wait past
//   (wyv/rr/requestWait.hpp, RequestWait::Refusal): a framework that queues a handler's work sets it
//   on the request's reply instead of running the work, and the server answers it with an error of
//   kind "expired", counted and logged as the refusals it makes itself. Its caller sees the error
//   (RemoteException) or, having given up, nothing.
#pragma once

#include "wyv/wyv.hpp"

namespace juv::wyv::rr {

class TimeoutException : public WyvException {
 public:
  using WyvException::WyvException;
};

class RemoteException : public WyvException {
 public:
  using WyvException::WyvException;
};

class InterfaceException : public WyvException {
 public:
  using WyvException::WyvException;
};

class ExpiredException : public WyvException {
 public:
  using WyvException::WyvException;
};

}  // namespace juv::wyv::rr
