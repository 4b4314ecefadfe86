// The supervisor's request/reply client of the network-interface service zarn: one client of its
// "StdCmds" (life cycle, status) and one of its "ZarnCmds" (centroiding, control mode, guiding,
// centering). Every command returns the reply text that the supervisor's actions hand back.
//
// A simulated client (made for an empty endpoint or "simulated") needs no peer: Connect succeeds at
// once, the setters and the life-cycle commands answer "OK", the getters and GetStatus "SIM"; it
// sends nothing.
//
// A real client is disconnected after construction. Connect makes both middleware clients (reply
// time 5000 ms) and asks the service for its status, three times with 1 s between the tries; two
// such attempts, with 1 s after a failed one, so a silent service is given six tries before
// Connect answers false and holds no middleware client. Within a try the status is asked again
// every kProbeTime (200 ms) until an answer comes or the try's reply time is used up (a try that
// gets no answer fails with "No reply from <StdCmds URI> to GetStatus within <reply time> ms").
// Each failed try logs a WARN "Error getting ZARN status, tries left: <2, 1, 0>: <reason>" and
// each failed attempt "Error connecting to ZARN at <ZarnCmds URI> / <StdCmds URI>: <reason>, tries
// left: <1, 0>": the first count is that of the status tries within the attempt, the second that
// of the attempts. A give-up test (SetGiveUp), asked after each request that got no answer, ends
// Connect early with false: the Enable action stops waiting, within 200 ms, for a launched service
// that has already ended. The try it cuts short is not counted; one WARN "Giving up connecting to
// ZARN at <ZarnCmds URI> / <StdCmds URI>: the launched service has ended, so no more tries are
// made" takes the place of the lines of that try and attempt. While disconnected every command answers
// "Error: ZARN disconnected" ("DISCONNECTED" for GetStatus) and the life-cycle commands send nothing.
// Connected, a ZarnCmds command answers the service's text, or "Error: <message>" for the
// interface's own error (zarnif::ZarnException); every other failure, a reply that does not come
// in time among them, is thrown to the caller and leaves the client connected. The life-cycle
// commands return the service's reply and throw what the middleware throws.
//
// A ZarnCmds command made while the supervisor serves an operator's request (in that request's work,
// juv::wyv::rr::CurrentRequestWait) is made on its behalf (juv::wyv::rr::OnBehalfOf): it waits for
// zarn at most as long as the operator still waits (the reply time at most), its request carries
// that time, and it is not sent once the operator no longer waits; zarn refuses it unrun once that
// time has passed from its arrival. The life-cycle commands and Connect's status requests keep their
// own reply time: an Init, Enable or Disable taken up while its caller waited is carried out whole.
//
// A ZarnCmds call that gets no reply while its client has no connection to the service (the
// service's endpoint did not accept it, or closed it) throws a TimeoutException that names the
// cause, with how this host sees the endpoint held (EndpointHold): "No connection to <ZarnCmds URI>
// could be made within 5000 ms: the endpoint holds 1024 connections (its server serves at most
// 1024), 276 more waiting in its listening socket to be accepted".
//
// KeepActive (the Enable action, once the service is Operational) starts a thread for each of its
// two connections that, while the client stays connected, keeps it busy: kKeepActive (250 ms) after
// each answer (or time-out) the one asks StdCmds GetStatus, the other ZarnCmds GetControlMode, each
// waiting at most kKeepActiveReply (1 s) for its answer (juv::wyv::rr::ClientBase::Query: the request
// carries no wait, so that a zarn that takes it up late, after a stop, answers it rather than
// refusing it with a line), neither waiting for the other, so that the service's request/reply server,
// which closes a connection silent for a second or more for a newcomer once all its places are
// taken, never closes the supervisor's: a client that sends whole requests that often and reads
// its replies never gives way (docs/request-reply.md). A command sent while such a request waits
// waits for it (at most its 1 s).
//
// Disconnect ends those threads without waiting for their requests under way, which may wait on a
// service that has ended (up to their 1 s): each thread ends once its request has returned, and the
// two clients, which the threads hold with the supervisor, are closed and destroyed by whichever lets
// them go last; the threads are joined on their way out by a process-wide list of retired keepers,
// or at the latest at the program's end. Without keepers, Disconnect closes and destroys the
// ZarnCmds client, then the StdCmds client. The destructor does the same. So no stop of the
// supervisor's (the Error event of a service that ended among them) waits on a request to the
// service.
//
// Threads: used from the supervisor's main thread only (actions and the data context's connect
// operations); the keep-alive threads only send their requests through the clients, whose calls are
// served one after another. Every remote call blocks up to the reply time, Connect also for its
// pauses.
#pragma once

#include "stdif/stdCmds.hpp"
#include "vorntypes/commandTypes.hpp"
#include "zarnif/zarnCmds.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vorn::app {

class ZarnClient {
 public:
  static constexpr std::chrono::milliseconds kReplyTime{5000};
  static constexpr std::chrono::milliseconds kRetryPause{1000};
  // The reply time of each status request of Connect (when shorter than the client's reply time).
  static constexpr std::chrono::milliseconds kProbeTime{200};
  // The keep-alive requests' period and reply time.
  static constexpr std::chrono::milliseconds kKeepActive{250};
  static constexpr std::chrono::milliseconds kKeepActiveReply{1000};

  // zarnCmdsUri and stdCmdsUri: the service's endpoint followed by "ZarnCmds" and "StdCmds".
  // replyTime and retryPause are the reply time of every call and the pause between status tries
  // and after a failed attempt; the supervisor uses the defaults.
  ZarnClient(std::string zarnCmdsUri, std::string stdCmdsUri, bool simulated,
             std::chrono::milliseconds replyTime = kReplyTime, std::chrono::milliseconds retryPause = kRetryPause);
  virtual ~ZarnClient();
  ZarnClient(const ZarnClient&) = delete;
  ZarnClient& operator=(const ZarnClient&) = delete;

  virtual bool Connect();
  // Connect answers false, without further tries, once `giveUp` returns true; asked only after a
  // status request that got no answer, in the thread that calls Connect.
  void SetGiveUp(std::function<bool()> giveUp) { m_giveUp = std::move(giveUp); }
  // The service's standard commands; they return its reply ("OK", or its failure text, which the
  // Enable action reports). A simulated client sends nothing and answers "OK", a disconnected one
  // sends nothing and answers "Error: ZARN disconnected".
  virtual std::string Init();
  virtual std::string Enable();
  virtual std::string Disable();
  virtual std::string Exit();
  virtual std::string GetStatus();
  virtual std::string SetCOpt(std::uint32_t option, float threshold, std::uint32_t numBrightestPixels);
  virtual std::string SetCRef(std::uint32_t refPosX, std::uint32_t refPosY, std::uint32_t centBoxWidth,
                              std::uint32_t centBoxHeight);
  virtual std::string SetMode(vorntypes::CtrlMode mode, vorntypes::Camera camera);
  virtual std::string Handover();
  virtual std::string StartGuiding(std::uint8_t value);
  virtual std::string EnableGPCentering();
  virtual std::string DisableGPCentering();
  virtual std::string GetCOpt();
  virtual std::string GetCRef();
  virtual std::string GetControlMode();
  virtual std::string GetActiveCameraFs();
  // Keeps both connections busy from now until Disconnect (above); nothing for a simulated or
  // disconnected client, or one kept active already.
  void KeepActive();
  virtual void Disconnect();
  virtual bool IsConnected();
  virtual bool IsSim();

  const std::string& GetZarnCmdsUri() const noexcept { return m_zarnCmdsUri; }
  const std::string& GetStdCmdsUri() const noexcept { return m_stdCmdsUri; }

 private:
  // One connection attempt: both clients, the request objects and the status check; throws what
  // the middleware throws.
  void ConnectOnce();
  void DestroyClients();
  void StopKeepingActive();
  // The text of a call that got no reply within `waited`: its own, or, when the client has no
  // connection, the cause.
  std::string NoReplyText(juv::wyv::rr::ClientBase& client, const std::string& uri, const std::string& what,
                          std::chrono::milliseconds waited);
  // The give-up test, asked until it holds once within a Connect; from then on true without asking.
  bool GivesUp();
  // The text of a ZarnCmds call of a connected real client; "Error: <message>" for the
  // interface's own error.
  template <class Call>
  std::string ZarnCall(const char* simReply, Call&& call);

  std::string m_zarnCmdsUri;
  std::string m_stdCmdsUri;
  bool m_connected = false;  // set by a successful Connect, cleared by Disconnect and a failed Connect
  // Shared with the keep-alive threads, which may outlive Disconnect by their request under way.
  std::shared_ptr<zarnif::ZarnCmdsSync> m_zarnCmds;
  std::shared_ptr<stdif::StdCmdsSync> m_stdCmds;
  std::shared_ptr<vorntypes::VornMode> m_mode;
  std::shared_ptr<vorntypes::RefPos> m_refPos;
  std::shared_ptr<vorntypes::CentOpt> m_centOpt;
  std::function<bool()> m_giveUp;  // set before Connect; empty: every try is made
  bool m_givenUp = false;         // the give-up test held within the Connect under way
  const bool m_simulated;
  const std::chrono::milliseconds m_replyTime;
  const std::chrono::milliseconds m_retryPause;
  // What the keep-alive threads share with the client: their end, which they may meet after it.
  struct Keeping {
    std::mutex mutex;                  // guards end
    std::condition_variable changed;   // its end
    bool end = false;
  };
  std::shared_ptr<Keeping> m_keeping;  // from KeepActive until Disconnect
  std::vector<std::thread> m_keepers;  // from KeepActive until Disconnect: one per connection
  std::vector<std::shared_ptr<std::atomic<bool>>> m_keepEnded;  // each keeper's end, set by the keeper
};

}  // namespace vorn::app
