// The state-machine adapter: the one way into the application's state machine.
//
// PostEvent queues an event on the application's event loop (any thread, never blocks); the loop
// hands it to the machine, whose transitions run the chart's actions in the loop's thread, one
// event at a time. What a request's handler posts (PostEvent or Post, called while the request/reply
// server hands it a request) is queued for its client and taken in turn with the other clients'
// (ClientTurns): one client's backlog never sits in front of another client's request; one client's
// own events keep their order; of what a client that left had queued when its turn came, the events
// whose reply is their one effect (ReplyOnly: queries) are dropped, not run (nobody waits for them),
// and the others are handled as if it were there. When its turn comes, an event whose request's
// caller no longer waits, or may no longer wait (the wait the request/reply server measured,
// juv::wyv::rr::CurrentRequestWait when it was posted), is not handled: its request is answered with
// the refusal (AnyEvent::Refuse), which its caller, if still there, gets as an error of kind
// "expired"; a function posted with a `refuse` likewise. While an event or function of a request is
// handled, the thread serves that request (juv::wyv::rr::ServingRequest), so that a call made on its
// behalf passes on the time its caller still waits. An event that no active state takes is
// passed to the reject handler registered for its identifier; the framework's
// DefaultRequestRejectHandler answers the event's request with "Request rejected in state "
// followed by the current state's name. An event without a handler is logged at DEBUG on the
// state-machine logger and dropped (its request stays unanswered).
//
// A frame (SetHandlerFrame) runs around each event's handling (the actions its transitions run, a
// reject handler): a program bounds there what one command's handling may wait for (the online
// database's wait budget, sek/peskInterface.hpp). Functions posted with Post run without it.
//
// Status: the current state's name, or with SetStatusRepresentation(true) every active state,
// outermost first, separated by ";" ("On;Operational;Idle"), as the last event whose handling has
// ended left it. StdCmds' GetStatus answers it at once, from the request/reply server's thread,
// whatever the clients have queued (StatusReply): it never waits for the loop, but before the
// chart's initial states are entered. The replies an event's actions set leave when its handling
// ends (the transition has entered its target, the internal events it raised are handled), right
// after the status is updated: a client that saw a command answered never reads the state from
// before it, and no status waits for a reply being written.
// A program may add a note to the status (SetStatusNote: a condition that is no state of its chart,
// such as a peer that stopped answering): the status is then the states followed by ";" and the
// note ("On;Operational;ZarnNotAnswering"). A note set while an event is handled shows from the end
// of that handling, with the state it left, like the replies; one set from another thread (a watch
// outside the loop), at once.
//
// Threads: PostEvent, Post, GetStatus, StatusReply, SetStatusNote and the registrations from any
// thread; everything else in the loop's thread.
#pragma once

#include "sek/clientTurns.hpp"
#include "sek/events.hpp"

#include "drelm/stateMachine.hpp"

#include <boost/asio/io_context.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

namespace sek {


class SMAdapter {
 public:
  using RejectHandler = std::function<void(const AnyEvent& event, const std::string& state)>;

  explicit SMAdapter(boost::asio::io_context& io);
  ~SMAdapter();
  SMAdapter(const SMAdapter&) = delete;
  SMAdapter& operator=(const SMAdapter&) = delete;

  // Makes the machine of a loaded chart (once, before Start).
  void Load(std::shared_ptr<const drelm::Chart> chart);
  // Enters the chart's initial states (in the loop's thread; later calls do nothing).
  void Start();
  // Stops the activities that still run (at the end of the program).
  void StopActivities();

  void PostEvent(AnyEventPtr event);
  // Runs a function in the loop's thread, after the events posted before it; `kind` names it and
  // says whether it only makes a request's reply (then dropped when its client left before its turn);
  // `refuse` answers the request instead when its caller's wait has passed at its turn (none: it runs).
  void Post(std::function<void()> function, ClientTurns::Kind kind = {}, ClientTurns::Refuse refuse = {});

  void SetStatusRepresentation(bool allStates);
  // The note after the states (empty: none). In the loop's thread, or from any other thread.
  void SetStatusNote(std::string note);
  std::string GetStatus() const;
  // The status for a request: ready at once, but for the spans named at the top.
  juv::wyv::future<std::string> StatusReply();
  // The innermost active state's id.
  std::string GetStateName() const;
  bool IsFinished() const;

  void RegisterRejectHandler(const std::string& eventId, RejectHandler handler);
  // Registers DefaultRequestRejectHandler<T> for T's identifier.
  template <class T>
  void RegisterDefaultRequestRejectHandler();

  // Called in the loop's thread when the machine reaches a top-level final state.
  void SetFinishedHandler(std::function<void()> handler);
  // Runs each event's handling as frame(handle): the frame calls handle once. Set in the loop's
  // thread, or before the loop runs.
  using HandlerFrame = std::function<void(const std::function<void()>& handle)>;
  void SetHandlerFrame(HandlerFrame frame);
  drelm::StateMachine* GetStateMachine() noexcept { return m_machine.get(); }

 private:
  friend bool pyk::detail::DeferReply(std::function<void()>& complete);
  void Dispatch(const AnyEventPtr& event);
  // Around the machine's handling of one event (in the loop's thread): the replies set meanwhile
  // wait for its end, then leave after the status is updated.
  void BeginHandling();
  void EndHandling();
  void UpdateStatus();
  // The status as GetStatus answers it; m_mutex held.
  std::string StatusLocked() const;
  void LogRegistration(const std::string& eventId) const;

  // Runs f in the handler frame, when there is one.
  void InFrame(const std::function<void()>& f);

  ClientTurns m_turns;
  std::unique_ptr<drelm::StateMachine> m_machine;  // used in the loop's thread only
  std::function<void()> m_finished;
  HandlerFrame m_frame;                             // used in the loop's thread only
  mutable std::mutex m_mutex;                      // guards the members below
  std::map<std::string, RejectHandler> m_rejectHandlers;
  bool m_allStates = false;
  std::string m_status;
  std::string m_stateName;
  std::string m_note;        // SetStatusNote's, as shown
  bool m_isFinished = false;
  bool m_started = false;    // the chart's initial states were entered
  std::vector<juv::wyv::promise<std::string>> m_statusWaiting;  // StatusReply's before the start
  std::vector<std::function<void()>> m_replies;  // loop's thread only: the replies set in this handling
  std::optional<std::string> m_pendingNote;        // loop's thread only: the note set in this handling
};

// Answers a rejected event of class T: "Request rejected in state <state>". Handed an event of
// another class, it logs "<id> has no associated request!" at ERROR and answers nothing.
template <class T>
struct DefaultRequestRejectHandler {
  void operator()(const AnyEvent& event, const std::string& state) const;
};

void LogNoAssociatedRequest(const char* eventId);

template <class T>
void DefaultRequestRejectHandler<T>::operator()(const AnyEvent& event, const std::string& state) const {
  if (typeid(event) != typeid(T)) {
    LogNoAssociatedRequest(event.GetId());
    return;
  }
  static_cast<const T&>(event).GetRequest().SetReplyValue("Request rejected in state " + state);
}

template <class T>
void SMAdapter::RegisterDefaultRequestRejectHandler() {
  LogRegistration(T::kEventId);
  RegisterRejectHandler(T::kEventId, DefaultRequestRejectHandler<T>{});
}

}  // namespace sek
