// A request that travels inside a state-machine event: its payload and the promise of its reply.
//
// Copies of a request (and so clones of the event that holds it) share the payload and the
// promise: replying through any copy completes the future the service handler returned. A request
// is answered once: a second SetReplyValue or SetReplyException logs "Reply or Exception was
// already sent." at ERROR on the framework's logger and throws sek::Exception; the first reply
// stands. A request whose last copy goes away unanswered leaves its future with a broken promise
// (the request/reply server then sends nothing).
//
// Threads: the handler takes the future in the middleware's thread; the reply is set in the
// event loop's thread. The answered flag is atomic, so two threads cannot both reply.
#pragma once

#include "sek/exception.hpp"

#include "wyv/wyv.hpp"

#include <boost/exception_ptr.hpp>

#include <atomic>
#include <exception>
#include <memory>
#include <utility>

namespace sek::pyk {

namespace detail {

template <class Reply>
struct ReplyState {
  juv::wyv::promise<Reply> promise;
  std::atomic<bool> answered{false};
};

void TraceRequestMade();
[[noreturn]] void RefuseSecondReply();
// Tells the state-machine adapter handling an event in this thread, if any, that a reply is about
// to leave (SMAdapter::StatusReply holds a status asked for until that event's handling ends).
void NoteReplying() noexcept;

template <class Reply>
class RequestBase {
 public:
  // The reply's future; each handler takes it once per request.
  juv::wyv::future<Reply> GetReplyFuture() const {
    sek::Assert(m_state != nullptr, "the request has a reply promise");
    return m_state->promise.get_future();
  }
  void SetReplyValue(const Reply& value) const {
    if (m_state->answered.exchange(true)) RefuseSecondReply();
    NoteReplying();
    m_state->promise.set_value(value);
  }
  // The future then throws the error itself, of its own type (an interface's error stays one).
  void SetReplyException(std::exception_ptr error) const {
    if (m_state->answered.exchange(true)) RefuseSecondReply();
    NoteReplying();
    // Handed to the promise as boost's exception_ptr, which rethrows the very exception; given the
    // std::exception_ptr as it is, the promise would keep the pointer itself as its exception, and
    // the future would throw a wrapped pointer that is no std::exception. The conversion wraps the
    // exception being handled, so it runs while this one is.
    try {
      std::rethrow_exception(error);
    } catch (...) {
      m_state->promise.set_exception(boost::exception_ptr(std::current_exception()));
    }
  }
  bool IsAnswered() const noexcept { return m_state->answered.load(); }

 protected:
  RequestBase() : m_state(std::make_shared<ReplyState<Reply>>()) { TraceRequestMade(); }

 private:
  std::shared_ptr<ReplyState<Reply>> m_state;
};

}  // namespace detail

// Payload void: a request without payload.
template <class Reply, class Payload = void>
class Request : public detail::RequestBase<Reply> {
 public:
  explicit Request(Payload payload) : m_payload(std::move(payload)) {}
  const Payload& GetRequestPayload() const noexcept { return m_payload; }

 private:
  Payload m_payload;
};

template <class Reply>
class Request<Reply, void> : public detail::RequestBase<Reply> {
 public:
  Request() = default;
};

}  // namespace sek::pyk
