// A request that travels inside a state-machine event: its payload and the promise of its reply.
//
// Copies of a request (and so clones of the event that holds it) share the payload and the
// promise: replying through any copy completes the future the service handler returned. A request
// is answered once: a second SetReplyValue or SetReplyException logs "Reply or Exception was
// already sent." at ERROR on the framework's logger and throws sek::Exception; the first reply
// stands. A request whose last copy goes away unanswered leaves its future with a broken promise
// (the request/reply server then sends nothing).
//
// A reply set while the state machine handles an event (in an action) leaves when that handling
// ends, after the status is updated (sek::SMAdapter): a client that saw it never reads the state
// from before its command, and nobody's status waits for it. A reply set anywhere else leaves at once.
//
// Threads: the handler takes the future in the middleware's thread; the reply is set in the
// event loop's thread. The answered flag is atomic, so two threads cannot both reply.
#pragma once

#include "sek/exception.hpp"

#include "wyv/wyv.hpp"

#include <boost/exception_ptr.hpp>

#include <atomic>
#include <exception>
#include <functional>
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
// Hands the completion of a reply to the state-machine adapter handling an event in this thread,
// which runs it when that handling ends; false when no event is handled here (the caller completes
// it at once).
bool DeferReply(std::function<void()>& complete);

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
    std::function<void()> complete = [state = m_state, value]() mutable { state->promise.set_value(std::move(value)); };
    if (!DeferReply(complete)) complete();
  }
  // The future then throws the error itself, of its own type (an interface's error stays one).
  void SetReplyException(std::exception_ptr error) const {
    if (m_state->answered.exchange(true)) RefuseSecondReply();
    // Handed to the promise as boost's exception_ptr, which rethrows the very exception; given the
    // std::exception_ptr as it is, the promise would keep the pointer itself as its exception, and
    // the future would throw a wrapped pointer that is no std::exception. The conversion wraps the
    // exception being handled, so it runs while this one is.
    boost::exception_ptr wrapped;
    try {
      std::rethrow_exception(error);
    } catch (...) {
      wrapped = boost::exception_ptr(std::current_exception());
    }
    std::function<void()> complete = [state = m_state, wrapped] { state->promise.set_exception(wrapped); };
    if (!DeferReply(complete)) complete();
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
