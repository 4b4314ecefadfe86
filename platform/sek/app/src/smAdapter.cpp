/*
 * Feeds events from any thread to the state machine in the event loop and publishes its status.
 * PostEvent queues an event through the client turns; Dispatch later processes it, and EndHandling
 * publishes the new status before it hands on the replies set meanwhile. The status texts, the
 * note and the reject handlers are shared under m_mutex, which is released before reject handlers,
 * replies or waiting promises are called. Load must come before Start, and events dispatched
 * before Start are dropped.
 */
#include "sek/smAdapter.hpp"

#include "sek/logger.hpp"

#include "skolt/boundedLine.hpp"
#include "skolt/logger.hpp"

#include "wyv/rr/server.hpp"

namespace sek {

namespace {

// The adapter whose machine handles an event in this thread, for DeferReply.
thread_local SMAdapter* t_handling = nullptr;

}  // namespace

namespace pyk::detail {

// Holds a reply back until the event in hand is finished. False means that this thread is handling
// no event and `complete` was left untouched, so the caller has to complete the reply itself. The
// mark is per thread: a reply set by another thread is not held back.
bool DeferReply(std::function<void()>& complete) {
  if (t_handling == nullptr) return false;
  t_handling->m_replies.push_back(std::move(complete));
  return true;
}

}  // namespace pyk::detail

void LogNoAssociatedRequest(const char* eventId) {
  VORN_LOG_BOUNDED_AT(GetLogger(), log4cplus::ERROR_LOG_LEVEL, "{} has no associated request!", eventId);
}

SMAdapter::SMAdapter(boost::asio::io_context& io) : m_turns(io) {}
SMAdapter::~SMAdapter() = default;

void SMAdapter::Load(std::shared_ptr<const drelm::Chart> chart) {
  if (m_machine) throw Exception("The state machine is already loaded");
  m_machine = std::make_unique<drelm::StateMachine>(std::move(chart), GetSmLogger());
}

void SMAdapter::Start() {
  if (!m_machine) throw Exception("No state chart is loaded");
  // Runs outside BeginHandling: during the start DeferReply returns false, and a status note takes
  // effect at once.
  m_machine->start();
  UpdateStatus();
  if (m_machine->isFinished() && m_finished) m_finished();
}

void SMAdapter::StopActivities() {
  if (m_machine) m_machine->stopActivities();
}

void SMAdapter::PostEvent(AnyEventPtr event) {
  if (!event) return;
  // Kind and refusal are made before the event is moved into the work below.
  const ClientTurns::Kind kind{event->GetId(), event->ReplyOnly()};
  // Refused at its turn when its caller's wait has passed: its request answers the refusal.
  ClientTurns::Refuse refuse = [event](const std::string& refusal) { event->Refuse(refusal); };
  // Origin, watch and wait describe the request being served in the posting thread, so they are
  // read now and not when the work runs.
  m_turns.Post(juv::wyv::rr::RequestOrigin(), [this, event = std::move(event)] { InFrame([&] { Dispatch(event); }); },
               juv::wyv::rr::WatchRequestOrigin(), kind, juv::wyv::rr::CurrentRequestWait(), std::move(refuse));
}

void SMAdapter::Post(std::function<void()> function, ClientTurns::Kind kind, ClientTurns::Refuse refuse) {
  m_turns.Post(juv::wyv::rr::RequestOrigin(), std::move(function), juv::wyv::rr::WatchRequestOrigin(), kind,
               juv::wyv::rr::CurrentRequestWait(), std::move(refuse));
}

// A frame that is set receives the dispatch as a function and must call it, or the event is not
// handled.
void SMAdapter::InFrame(const std::function<void()>& f) {
  if (m_frame) {
    m_frame(f);
  } else {
    f();
  }
}

void SMAdapter::SetHandlerFrame(HandlerFrame frame) { m_frame = std::move(frame); }

void SMAdapter::Dispatch(const AnyEventPtr& event) {
  if (!m_machine || !m_machine->isStarted()) {
    VORN_LOG_BOUNDED_AT(GetSmLogger(), log4cplus::ERROR_LOG_LEVEL, "Event {} dropped: the state machine is not running",
                event->GetId());
    return;
  }
  // Read before processing, so a reject handler and the log line get the state the event met.
  const std::string state = m_machine->getStateName();
  bool taken = false;
  BeginHandling();
  try {
    taken = m_machine->processEvent(std::make_shared<SMEvent>(event));
  } catch (...) {
    // Replies already set still leave and the thread's mark is cleared before the exception goes
    // on.
    EndHandling();
    throw;
  }
  EndHandling();
  if (!taken) {
    // The handler is copied under the lock and called without it, so it may itself call methods
    // that lock m_mutex.
    RejectHandler handler;
    {
      std::lock_guard lock(m_mutex);
      if (auto it = m_rejectHandlers.find(event->GetId()); it != m_rejectHandlers.end()) handler = it->second;
    }
    if (handler) {
      try {
        handler(*event, state);
      } catch (const std::exception& e) {
        VORN_LOG_BOUNDED_AT(GetSmLogger(), log4cplus::ERROR_LOG_LEVEL, "Reject handler of {} failed: {}", event->GetId(), e.what());
      }
    } else {
      VORN_LOG_BOUNDED_AT(GetSmLogger(), log4cplus::DEBUG_LOG_LEVEL, "Event {} not accepted in state {}", event->GetId(), state);
    }
  }
  // Checked after EndHandling, so the replies to the last event are handed on before the finished
  // handler can stop the loop.
  if (m_machine->isFinished() && m_finished) m_finished();
}

void SMAdapter::BeginHandling() { t_handling = this; }

void SMAdapter::EndHandling() {
  // Cleared before the replies run, so that a reply set from one of them is not queued again. The
  // status follows, so a caller that has its reply already sees the new state.
  t_handling = nullptr;
  UpdateStatus();
  // The replies leave in the order they were set, each whatever the one before it met.
  std::vector<std::function<void()>> replies;
  replies.swap(m_replies);
  for (auto& complete : replies) {
    try {
      complete();
    } catch (const std::exception& e) {
      VORN_LOG_BOUNDED_AT(GetSmLogger(), log4cplus::ERROR_LOG_LEVEL, "A reply could not be handed on: {}", e.what());
    }
  }
}

// Publishes the machine's state as one step under the lock and answers those who asked before the
// first status existed. Active states A and B are joined as "A;B".
void SMAdapter::UpdateStatus() {
  std::string status;
  for (const auto& s : m_machine->getActiveStates()) status += (status.empty() ? "" : ";") + s;
  std::vector<juv::wyv::promise<std::string>> waiting;
  std::string answer;
  {
    std::lock_guard lock(m_mutex);
    m_stateName = m_machine->getStateName();
    m_status = std::move(status);
    m_isFinished = m_machine->isFinished();
    m_started = true;
    // A note set during handling appears together with the state it belongs to: no reader sees the
    // new note with the old state.
    if (m_pendingNote) m_note = std::move(*m_pendingNote);
    waiting.swap(m_statusWaiting);
    if (!waiting.empty()) answer = StatusLocked();
  }
  m_pendingNote.reset();
  // Completed without the lock, so that whatever this wakes can ask for the status.
  for (auto& promise : waiting) promise.set_value(answer);
}

// Before the first status the caller gets a future that UpdateStatus fulfils. Check and queueing
// share one lock, so a request cannot slip in between unanswered.
juv::wyv::future<std::string> SMAdapter::StatusReply() {
  std::lock_guard lock(m_mutex);
  if (m_started) return boost::make_ready_future(StatusLocked());
  m_statusWaiting.emplace_back();
  return m_statusWaiting.back().get_future();
}

void SMAdapter::SetStatusRepresentation(bool allStates) {
  std::lock_guard lock(m_mutex);
  m_allStates = allStates;
}

// Needs m_mutex held by the caller. With states "A;B" and the note "busy" the text is "A;B;busy";
// without a note no separator is added.
std::string SMAdapter::StatusLocked() const {
  const std::string& states = m_allStates ? m_status : m_stateName;
  return m_note.empty() ? states : states + ";" + m_note;
}

std::string SMAdapter::GetStatus() const {
  std::lock_guard lock(m_mutex);
  return StatusLocked();
}

void SMAdapter::SetStatusNote(std::string note) {
  // Only the handling thread gets here, so the pending note needs no lock; UpdateStatus publishes
  // it.
  if (t_handling == this) {
    m_pendingNote = std::move(note);
    return;
  }
  std::lock_guard lock(m_mutex);
  m_note = std::move(note);
}

std::string SMAdapter::GetStateName() const {
  std::lock_guard lock(m_mutex);
  return m_stateName;
}

bool SMAdapter::IsFinished() const {
  std::lock_guard lock(m_mutex);
  return m_isFinished;
}

// One handler per event id: a later registration replaces the earlier one.
void SMAdapter::RegisterRejectHandler(const std::string& eventId, RejectHandler handler) {
  std::lock_guard lock(m_mutex);
  m_rejectHandlers[eventId] = std::move(handler);
}

void SMAdapter::LogRegistration(const std::string& eventId) const {
  VORN_LOG_AT(GetLogger(), log4cplus::DEBUG_LOG_LEVEL, "Registering reject handler for event: {}", eventId);
}

void SMAdapter::SetFinishedHandler(std::function<void()> handler) { m_finished = std::move(handler); }

}  // namespace sek
