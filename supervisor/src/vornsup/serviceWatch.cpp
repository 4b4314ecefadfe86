#include "vornsup/serviceWatch.hpp"

#include "vornsup/logger.hpp"

#include "skolt/logText.hpp"
#include "stdif/stdCmds.hpp"
#include "wyv/rr/client.hpp"
#include "wyv/rr/errors.hpp"
#include "wyv/rr/qos.hpp"

#include <fmt/format.h>

#include <memory>
#include <string_view>

namespace vorn::app {

ServiceWatch::ServiceWatch(std::chrono::milliseconds period, std::chrono::milliseconds replyTime)
    : m_period(period), m_replyTime(replyTime) {}

ServiceWatch::~ServiceWatch() {
  {
    std::lock_guard lock(m_mutex);
    m_end = true;
  }
  m_changed.notify_all();
  if (m_thread.joinable()) m_thread.join();
}

void ServiceWatch::Start(const std::string& stdCmdsUri) {
  {
    std::lock_guard lock(m_mutex);
    m_uri = stdCmdsUri;
    ++m_generation;
    m_waiting = false;
    m_linked = false;
    m_answers = 0;
    m_status.clear();
    if (!m_thread.joinable()) m_thread = std::thread([this] { Run(); });
  }
  m_changed.notify_all();
}

void ServiceWatch::Stop() {
  {
    std::lock_guard lock(m_mutex);
    if (m_uri.empty()) return;
    m_uri.clear();
    ++m_generation;
    m_waiting = false;
  }
  m_changed.notify_all();
}

bool ServiceWatch::IsWatching() const {
  std::lock_guard lock(m_mutex);
  return !m_uri.empty();
}

ServiceWatch::Clock::duration ServiceWatch::Unanswered() const {
  std::lock_guard lock(m_mutex);
  return m_waiting ? Clock::now() - m_waitingSince : Clock::duration::zero();
}

std::uint64_t ServiceWatch::Answers() const {
  std::lock_guard lock(m_mutex);
  return m_answers;
}

ServiceWatch::Sight ServiceWatch::Look() const {
  std::lock_guard lock(m_mutex);
  Sight sight;
  sight.unanswered = m_waiting ? Clock::now() - m_waitingSince : Clock::duration::zero();
  sight.linked = m_linked;
  sight.answers = m_answers;
  sight.status = m_status;
  return sight;
}

void ServiceWatch::Run() {
  std::unique_lock lock(m_mutex);
  while (!m_end) {
    if (m_uri.empty()) {
      m_changed.wait(lock);
      continue;
    }
    const std::uint64_t generation = m_generation;
    const std::string uri = m_uri;
    const auto current = [&] { return !m_end && m_generation == generation; };
    lock.unlock();
    std::unique_ptr<stdif::StdCmdsSync> client;
    try {
      const juv::wyv::rr::qos::QosList qos{std::make_shared<juv::wyv::rr::qos::ReplyTime>(m_replyTime)};
      client = juv::wyv::rr::createClient<stdif::StdCmdsSync>(uri, qos);
    } catch (const std::exception& e) {
      // A URI the service client connected to: this is no fault of the service, and every later
      // request fails the same way; the watch counts it as unanswered all the same.
      VORNSUP_LOG_BOUNDED_ERROR("Service watch: no client of {}: {}", uri, e.what());
    }
    lock.lock();
    while (current()) {
      const auto sent = Clock::now();
      if (!m_waiting) {
        m_waiting = true;
        m_waitingSince = sent;
      }
      lock.unlock();
      bool answered = false;
      bool linked = false;
      std::string status;
      if (client) {
        try {
          // A status asked again and again carries no wait: a zarn that takes it up late, after a
          // stop, answers it rather than refusing it with a line about nothing an operator did.
          status = client->Query("GetStatus", m_replyTime);
          answered = true;
        } catch (const juv::wyv::rr::RemoteException&) {
          answered = true;  // an error reply: the service read the request
        } catch (const juv::wyv::rr::InterfaceException&) {
          answered = true;
        } catch (const std::exception&) {
          // No reply within the reply time, or no connection: unanswered.
        }
        if (!answered) linked = client->linked();
      }
      lock.lock();
      if (!current()) break;
      if (answered) {
        m_waiting = false;
        ++m_answers;
        if (!status.empty()) m_status = std::move(status);
      } else {
        m_linked = linked;
      }
      m_changed.wait_until(lock, sent + m_period, [&] { return !current(); });
    }
    // The client goes without the lock: closing it may wait for its connection.
    lock.unlock();
    client.reset();
    lock.lock();
  }
}

}  // namespace vorn::app

// --- The watch's decisions ------------------------------------------------------------------------

namespace vorn::app {

namespace {

// Whether a status text of the service says it is out of Operational: it names NotOperational
// ("On;NotOperational;Ready") or Off among its states.
bool SaysNotOperational(const std::string& status) {
  std::size_t from = 0;
  for (;;) {
    const auto to = status.find(';', from);
    const auto state = std::string_view(status).substr(from, to == std::string::npos ? std::string::npos : to - from);
    if (state == "NotOperational" || state == "Off") return true;
    if (to == std::string::npos) return false;
    from = to + 1;
  }
}

long long Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// What the status WARNs say of the loop: it runs, or how long it has shown no progress.
std::string LoopText(const ServiceLoop::Sight& loop) {
  if (loop.withoutProgress < WatchJudge::kProgressMissingAfter) return "; its loop runs: its units go on passing";
  if (!loop.sinceRecord || *loop.sinceRecord >= WatchJudge::kProgressMissingAfter) {
    return fmt::format("; no record of its loop for {} s", Seconds(loop.sinceRecord.value_or(loop.withoutProgress)));
  }
  return fmt::format("; its loop has shown no progress for {} s (its records come, its units' passes do not move)",
                     Seconds(loop.withoutProgress));
}

}  // namespace

void WatchJudge::Reset() {
  m_serviceStatus.clear();
  m_outOfOperational = false;
  m_answerNote = nullptr;
  m_answersWhenShown = 0;
  // A stall seen before ends with the watch, without a line: the service it concerned is gone.
  (void)m_loopLines.Cleared(Clock::now().time_since_epoch());
}

WatchJudge::Decision WatchJudge::Judge(const Input& in, Clock::time_point now) {
  using RLine = common::RepeatingCondition::Line;
  Decision d;
  const ServiceWatch::Sight& sight = in.status;

  // The service's own state follows it in a point, and in GetStatus's note while it is not
  // Operational: a command sent to it directly took it out (the supervisor sends none that does
  // while it is Operational itself). It is neither stopped nor brought back: an operator who
  // reloads its configuration does so (docs/operating.md), and Enable sent to it ends the note.
  if (!sight.status.empty() && sight.status != m_serviceStatus) {
    m_serviceStatus = sight.status;
    d.status = m_serviceStatus;
    if (SaysNotOperational(m_serviceStatus)) {
      d.lines.push_back({Level::kWarn, fmt::format("{} reports \"{}\": it left Operational by a command sent to it "
                                                   "directly, not through the supervisor; GetStatus shows \"{}\" until "
                                                   "it is Operational again (StdCmds Enable sent to it), or Disable and "
                                                   "Enable of the supervisor start it anew",
                                                   in.service, common::EscapeLogText(m_serviceStatus),
                                                   kServiceNotOperationalNote)});
      m_outOfOperational = true;
    } else if (m_outOfOperational) {
      d.lines.push_back({Level::kInfo, fmt::format("{} reports \"{}\": Operational again", in.service,
                                                   common::EscapeLogText(m_serviceStatus))});
      m_outOfOperational = false;
    }
  }

  // Stopped only on what no other client of its endpoint can bring about: its status unanswered and
  // no progress of its loop (whose counts only its own units advance), both for the bound. Without a
  // reader of its loop's records, the status alone.
  const bool loopRead = in.loop && in.loop->started;
  const bool noProgress = !loopRead || in.loop->withoutProgress >= kServiceGivenUpAfter;
  if (sight.unanswered >= kServiceGivenUpAfter && noProgress) {
    d.lines.push_back({Level::kError, fmt::format("{} did not answer its status{} for {} s: the supervisor leaves "
                                                  "Operational and stops it",
                                                  in.service, loopRead ? " and its loop showed no progress" : "",
                                                  kServiceGivenUpAfter.count())});
    d.stop = true;
    Reset();
    return d;
  }

  if (sight.unanswered >= kServiceNotAnsweringAfter) {
    const char* note = sight.linked ? kServiceNotAnsweringNote : kServiceEndpointHeldNote;
    if (m_answerNote != note) {
      const std::string loop = loopRead ? LoopText(*in.loop) : std::string();
      // What the supervisor will act on: with no reader of the service's loop, the status alone.
      const std::string alone = fmt::format("at {} s without an answer the supervisor leaves Operational and stops it "
                                            "(it reads none of its telemetry)",
                                            kServiceGivenUpAfter.count());
      if (sight.linked) {
        d.lines.push_back({Level::kWarn,
                           fmt::format("{} has not answered its status for {} s on a connection that is up{}: GetStatus "
                                       "shows \"{}\"; {}",
                                       in.service, kServiceNotAnsweringAfter.count(), loop, note,
                                       loopRead ? fmt::format("at {} s without an answer and without progress of its "
                                                              "loop the supervisor leaves Operational and stops it",
                                                              kServiceGivenUpAfter.count())
                                                : alone)});
      } else {
        const std::string hold = in.endpointHold ? in.endpointHold() : std::string();
        d.lines.push_back({Level::kWarn,
                           fmt::format("{}: no connection to its endpoint {} could be made for {} s (the status watch's "
                                       "connection ended, or was not accepted){}{}: GetStatus shows \"{}\"; {}",
                                       in.service, in.endpoint, kServiceNotAnsweringAfter.count(),
                                       hold.empty() ? std::string() : "; the endpoint " + hold, loop, note,
                                       loopRead ? fmt::format("the supervisor stops it only once its loop has also "
                                                              "shown no progress for {} s",
                                                              kServiceGivenUpAfter.count())
                                                : alone)});
      }
      m_answersWhenShown = sight.answers;
      m_answerNote = note;
    }
  } else if (m_answerNote != nullptr && sight.answers > m_answersWhenShown) {
    d.lines.push_back({Level::kInfo, fmt::format("{} answers its status again: the supervisor stays Operational",
                                                 in.service)});
    m_answerNote = nullptr;
  }

  // The loop: units the service found stalled, or no progress at all.
  std::string stalled;
  if (loopRead) {
    const ServiceLoop::Sight& loop = *in.loop;
    if (loop.unitsStalled != 0) {
      // Units past the record's list are counted, not named.
      const std::string named = loop.stalledText.empty() ? std::string("not named in its record") : loop.stalledText;
      stalled = loop.unitsStalled == 1
                    ? fmt::format("a unit has not passed within its bound: {}", named)
                    : fmt::format("{} units have not passed within their bounds: {}", loop.unitsStalled, named);
    } else if (loop.Stalled()) {
      stalled = !loop.sinceRecord || *loop.sinceRecord >= kProgressMissingAfter
                    ? fmt::format("no record of its loop for {} s", Seconds(loop.sinceRecord.value_or(loop.withoutProgress)))
                    : fmt::format("its units' passes have not moved for {} s", Seconds(loop.withoutProgress));
    }
  }
  if (!stalled.empty()) {
    if (const auto r = m_loopLines.Seen(now.time_since_epoch()); r.line != RLine::kNone) {
      d.lines.push_back({Level::kWarn, fmt::format("{}: its loop has stalled: {}: GetStatus shows \"{}\"; the "
                                                   "supervisor stops it only once its status has also gone unanswered "
                                                   "and its whole loop has shown no progress, both for {} s{}",
                                                   in.service, stalled, kServiceLoopStalledNote,
                                                   kServiceGivenUpAfter.count(), common::RepeatNote(r))});
    }
  } else if (m_loopLines.Active()) {
    if (const auto r = m_loopLines.Cleared(now.time_since_epoch()); r.line == RLine::kEnded) {
      d.lines.push_back({Level::kInfo, fmt::format("{}: its loop passes again ({}): GetStatus no longer shows \"{}\"",
                                                   in.service, common::EndNote(r), kServiceLoopStalledNote)});
    }
  }

  std::vector<const char*> notes;
  if (m_answerNote != nullptr) notes.push_back(m_answerNote);
  if (!stalled.empty()) notes.push_back(kServiceLoopStalledNote);
  if (loopRead && in.loop->fsControllerSilent) notes.push_back(kFsControllerSilentNote);
  if (loopRead && in.loop->hespControllerSilent) notes.push_back(kHespControllerSilentNote);
  if (m_outOfOperational) notes.push_back(kServiceNotOperationalNote);
  for (const char* note : notes) d.note += (d.note.empty() ? "" : ";") + std::string(note);
  return d;
}

}  // namespace vorn::app
