// The state-machine adapter: the one way into the application's state machine.
//
// PostEvent queues an event on the application's event loop (any thread, never blocks); the loop
// hands it to the machine, whose transitions run the chart's actions in the loop's thread, one
// event at a time. What a request's handler posts (PostEvent or Post, called while the request/reply
// server hands it a request) is queued for its client and taken in turn with the other clients'
// (ClientTurns): one client's backlog never sits in front of another client's request; one client's
// own events keep their order; what a client that left had queued when its turn came is dropped,
// not run (its request unanswered: nobody waits for it). An event that no active state takes is
// passed to the reject handler registered for its identifier; the framework's
// DefaultRequestRejectHandler answers the event's request with "Request rejected in state "
// followed by the current state's name. An event without a handler is logged at DEBUG on the
// state-machine logger and dropped (its request stays unanswered).
//
// Status: the current state's name, or with SetStatusRepresentation(true) every active state,
// outermost first, separated by ";" ("On;Operational;Idle"). StdCmds' GetStatus answers it.
//
// Threads: PostEvent, Post, GetStatus and the registrations from any thread; everything else in
// the loop's thread.
#pragma once

#include "sek/clientTurns.hpp"
#include "sek/events.hpp"

#include "drelm/stateMachine.hpp"

#include <boost/asio/io_context.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeinfo>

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
  // Runs a function in the loop's thread, after the events posted before it.
  void Post(std::function<void()> function);

  void SetStatusRepresentation(bool allStates);
  std::string GetStatus() const;
  // The innermost active state's id.
  std::string GetStateName() const;
  bool IsFinished() const;

  void RegisterRejectHandler(const std::string& eventId, RejectHandler handler);
  // Registers DefaultRequestRejectHandler<T> for T's identifier.
  template <class T>
  void RegisterDefaultRequestRejectHandler();

  // Called in the loop's thread when the machine reaches a top-level final state.
  void SetFinishedHandler(std::function<void()> handler);
  drelm::StateMachine* GetStateMachine() noexcept { return m_machine.get(); }

 private:
  void Dispatch(const AnyEventPtr& event);
  void UpdateStatus();
  void LogRegistration(const std::string& eventId) const;

  ClientTurns m_turns;
  std::unique_ptr<drelm::StateMachine> m_machine;  // used in the loop's thread only
  std::function<void()> m_finished;
  mutable std::mutex m_mutex;                      // guards the members below
  std::map<std::string, RejectHandler> m_rejectHandlers;
  bool m_allStates = false;
  std::string m_status;
  std::string m_stateName;
  bool m_isFinished = false;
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
