#include "vornsup/zarnClient.hpp"

#include "vornsup/endpointProbe.hpp"
#include "vornsup/logger.hpp"
#include "vornsup/names.hpp"

#include "wyv/rr/client.hpp"
#include "wyv/rr/errors.hpp"
#include "wyv/rr/qos.hpp"
#include "wyv/wyv.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <utility>

namespace vorn::app {

namespace {

// The keep-alive threads that Disconnect let go while a request of theirs may still wait on the
// service: each ends once that request has returned (within its reply time). They are joined here,
// those already ended whenever another is retired, the rest when the program ends.
class RetiredKeepers {
 public:
  static RetiredKeepers& Instance() {
    static RetiredKeepers retired;
    return retired;
  }
  ~RetiredKeepers() {
    for (auto& keeper : m_keepers) keeper.thread.join();
  }
  struct Keeper {
    std::thread thread;
    std::shared_ptr<const std::atomic<bool>> ended;  // set by the thread as it ends
  };
  void Retire(std::vector<Keeper> keepers) {
    std::lock_guard lock(m_mutex);
    for (auto it = m_keepers.begin(); it != m_keepers.end();) {
      if (it->ended->load()) {
        it->thread.join();
        it = m_keepers.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& keeper : keepers) m_keepers.push_back(std::move(keeper));
  }

 private:
  std::mutex m_mutex;
  std::vector<Keeper> m_keepers;
};

constexpr const char* kDisconnected = "Error: ZARN disconnected";
constexpr const char* kStatusDisconnected = "DISCONNECTED";
constexpr int kConnectionAttempts = 2;
constexpr int kStatusTries = 3;

}  // namespace

ZarnClient::ZarnClient(std::string zarnCmdsUri, std::string stdCmdsUri, bool simulated,
                       std::chrono::milliseconds replyTime, std::chrono::milliseconds retryPause)
    : m_zarnCmdsUri(std::move(zarnCmdsUri)),
      m_stdCmdsUri(std::move(stdCmdsUri)),
      m_simulated(simulated),
      m_replyTime(replyTime),
      m_retryPause(retryPause) {
  VORNSUP_TRACE_ENTRY();
}

ZarnClient::~ZarnClient() {
  VORNSUP_TRACE_ENTRY();
  Disconnect();
  m_mode.reset();
  m_refPos.reset();
  m_centOpt.reset();
  DestroyClients();
}

bool ZarnClient::Connect() {
  VORNSUP_TRACE_ENTRY();
  if (m_simulated) {
    m_connected = true;
    return true;
  }
  try {
    juv::wyv::loadWyvForUri(m_zarnCmdsUri, {});
  } catch (const std::exception& e) {
    VORNSUP_LOG_BOUNDED_WARN("Error connecting to ZARN at {} / {}: {}, tries left: 0", m_zarnCmdsUri, m_stdCmdsUri, e.what());
    m_connected = false;
    return false;
  }
  if (m_connected) return true;
  m_givenUp = false;
  for (int attemptsLeft = kConnectionAttempts - 1; attemptsLeft >= 0; --attemptsLeft) {
    try {
      ConnectOnce();
      m_connected = true;
      return true;
    } catch (const std::exception& e) {
      DestroyClients();
      m_connected = false;
      // A try cut short by the give-up test is no try of the count: one line says why none follows.
      if (GivesUp()) {
        VORNSUP_LOG_BOUNDED_WARN("Giving up connecting to ZARN at {} / {}: the launched service has ended, so no "
                                 "more tries are made",
                                 m_zarnCmdsUri, m_stdCmdsUri);
        return false;
      }
      VORNSUP_LOG_BOUNDED_WARN("Error connecting to ZARN at {} / {}: {}, tries left: {}", m_zarnCmdsUri, m_stdCmdsUri, e.what(),
                       attemptsLeft);
      std::this_thread::sleep_for(m_retryPause);
    }
  }
  return false;
}

bool ZarnClient::GivesUp() {
  if (!m_givenUp && m_giveUp) m_givenUp = m_giveUp();
  return m_givenUp;
}

void ZarnClient::ConnectOnce() {
  const juv::wyv::rr::qos::QosList zarnQos{std::make_shared<juv::wyv::rr::qos::ReplyTime>(m_replyTime)};
  m_zarnCmds = std::shared_ptr<zarnif::ZarnCmdsSync>(juv::wyv::rr::createClient<zarnif::ZarnCmdsSync>(m_zarnCmdsUri, zarnQos));
  m_centOpt = m_zarnCmds->createDataEntity<vorntypes::CentOpt>();
  m_refPos = m_zarnCmds->createDataEntity<vorntypes::RefPos>();
  m_mode = m_zarnCmds->createDataEntity<vorntypes::VornMode>();
  const juv::wyv::rr::qos::QosList stdQos{std::make_shared<juv::wyv::rr::qos::ReplyTime>(m_replyTime)};
  m_stdCmds = std::shared_ptr<stdif::StdCmdsSync>(juv::wyv::rr::createClient<stdif::StdCmdsSync>(m_stdCmdsUri, stdQos));
  // Within each try the status is asked again every kProbeTime until the try's reply time is used
  // up, so that the give-up test is asked every kProbeTime too: a launched service that ended is
  // given up within that time, not after a whole try. A late answer to an earlier request is
  // recognised and dropped by the middleware.
  std::unique_ptr<stdif::StdCmdsSync> probe;
  if (kProbeTime < m_replyTime) {
    // A probe that a starting zarn takes up late, within the try's wait, is answered rather than
    // refused as past its deadline: the try still waits for a status then.
    const juv::wyv::rr::qos::QosList probeQos{std::make_shared<juv::wyv::rr::qos::ReplyTime>(kProbeTime),
                                              std::make_shared<juv::wyv::rr::qos::CarryOutTime>(m_replyTime)};
    probe = juv::wyv::rr::createClient<stdif::StdCmdsSync>(m_stdCmdsUri, probeQos);
  }
  const auto askStatus = [&] {
    if (!probe) {
      m_stdCmds->GetStatus();
      return;
    }
    const auto until = std::chrono::steady_clock::now() + m_replyTime;
    while (true) {
      try {
        probe->GetStatus();
        return;
      } catch (const juv::wyv::rr::TimeoutException&) {
        if (GivesUp()) throw;
        // The try's whole wait is used up: its failure names that wait, as a request of the
        // try's reply time would, not the last probe's.
        if (std::chrono::steady_clock::now() + kProbeTime > until) {
          throw juv::wyv::rr::TimeoutException(
              fmt::format("No reply from {} to GetStatus within {} ms", m_stdCmdsUri, m_replyTime.count()));
        }
      }
    }
  };
  for (int triesLeft = kStatusTries - 1;; --triesLeft) {
    try {
      askStatus();
      return;
    } catch (const std::exception& e) {
      // Once the give-up test holds, Connect says so in one line; no try is counted any more.
      if (GivesUp()) throw;
      VORNSUP_LOG_BOUNDED_WARN("Error getting ZARN status, tries left: {}: {}", triesLeft, e.what());
      if (triesLeft == 0) throw;
      std::this_thread::sleep_for(m_retryPause);
    }
  }
}

void ZarnClient::DestroyClients() {
  StopKeepingActive();
  m_zarnCmds.reset();
  m_stdCmds.reset();
}

void ZarnClient::KeepActive() {
  if (m_simulated || !m_connected || !m_keepers.empty()) return;
  m_keeping = std::make_shared<Keeping>();
  // A thread for each connection, so that neither waits for the other's reply. Each holds its client
  // and what it shares with this one: Disconnect does not wait for its request under way.
  const auto keep = [](std::shared_ptr<Keeping> keeping, std::shared_ptr<juv::wyv::rr::ClientBase> client,
                       const char* command, std::shared_ptr<std::atomic<bool>> ended) {
    std::unique_lock lock(keeping->mutex);
    while (!keeping->end) {
      lock.unlock();
      try {
        client->Query(command, kKeepActiveReply);
      } catch (const std::exception&) {
        // Not answered: the service watch judges the service; the next request keeps trying.
      }
      lock.lock();
      keeping->changed.wait_for(lock, kKeepActive, [&] { return keeping->end; });
    }
    lock.unlock();
    client.reset();  // the last holder closes it
    ended->store(true);
  };
  for (const auto& [client, command] : {std::pair<std::shared_ptr<juv::wyv::rr::ClientBase>, const char*>{m_stdCmds, "GetStatus"},
                                        std::pair<std::shared_ptr<juv::wyv::rr::ClientBase>, const char*>{m_zarnCmds, "GetControlMode"}}) {
    auto ended = std::make_shared<std::atomic<bool>>(false);
    m_keepEnded.push_back(ended);
    m_keepers.emplace_back(keep, m_keeping, client, command, std::move(ended));
  }
}

void ZarnClient::StopKeepingActive() {
  if (m_keepers.empty()) return;
  {
    std::lock_guard lock(m_keeping->mutex);
    m_keeping->end = true;
  }
  m_keeping->changed.notify_all();
  std::vector<RetiredKeepers::Keeper> retired;
  for (std::size_t i = 0; i < m_keepers.size(); ++i) retired.push_back({std::move(m_keepers[i]), m_keepEnded[i]});
  m_keepers.clear();
  m_keepEnded.clear();
  m_keeping.reset();
  RetiredKeepers::Instance().Retire(std::move(retired));
}

std::string ZarnClient::NoReplyText(juv::wyv::rr::ClientBase& client, const std::string& uri, const std::string& what,
                                    std::chrono::milliseconds waited) {
  if (client.linked()) return what;
  const std::string hold = EndpointHold(uri);
  return fmt::format("No connection to {} could be made within {} ms{}", uri, waited.count(),
                     hold.empty() ? std::string(" (its server did not accept one, or closed it)")
                                  : ": the endpoint " + hold);
}

void ZarnClient::Disconnect() {
  VORNSUP_TRACE_ENTRY();
  if (m_simulated) {
    m_connected = false;
    return;
  }
  if (!m_connected) return;
  // With keepers, a request of theirs may still wait on the service: whoever lets the clients go last
  // closes them, and nothing here waits for it.
  const bool kept = !m_keepers.empty();
  StopKeepingActive();
  if (m_zarnCmds && !kept) m_zarnCmds->close();
  m_zarnCmds.reset();
  if (m_stdCmds && !kept) m_stdCmds->close();
  m_stdCmds.reset();
  m_connected = false;
}

bool ZarnClient::IsConnected() { return m_connected; }

bool ZarnClient::IsSim() { return m_simulated; }

std::string ZarnClient::Init() {
  VORNSUP_TRACE_ENTRY();
  if (m_simulated) return names::kReplyOk;
  if (!m_connected) return kDisconnected;
  return m_stdCmds->Init();
}

std::string ZarnClient::Enable() {
  VORNSUP_TRACE_ENTRY();
  if (m_simulated) return names::kReplyOk;
  if (!m_connected) return kDisconnected;
  return m_stdCmds->Enable();
}

std::string ZarnClient::Disable() {
  VORNSUP_TRACE_ENTRY();
  if (m_simulated) return names::kReplyOk;
  if (!m_connected) return kDisconnected;
  return m_stdCmds->Disable();
}

std::string ZarnClient::Exit() {
  VORNSUP_TRACE_ENTRY();
  if (m_simulated) return names::kReplyOk;
  if (!m_connected) return kDisconnected;
  return m_stdCmds->Exit();
}

std::string ZarnClient::GetStatus() {
  VORNSUP_TRACE_ENTRY();
  if (m_simulated) return names::kReplySim;
  if (!m_connected) return kStatusDisconnected;
  return m_stdCmds->GetStatus();
}

template <class Call>
std::string ZarnClient::ZarnCall(const char* simReply, Call&& call) {
  if (m_simulated) return simReply;
  if (!m_connected) return kDisconnected;
  // Relayed for an operator's request: zarn gets no more time than its caller still waits.
  const juv::wyv::rr::RequestWait& caller = juv::wyv::rr::CurrentRequestWait();
  const auto waits = std::min(m_replyTime, caller.Left().value_or(m_replyTime));
  try {
    const juv::wyv::rr::OnBehalfOf relay(caller);
    return call();
  } catch (const zarnif::ZarnException& e) {
    return std::string("Error: ") + e.what();
  } catch (const juv::wyv::rr::TimeoutException& e) {
    throw juv::wyv::rr::TimeoutException(NoReplyText(*m_zarnCmds, m_zarnCmdsUri, e.what(), waits));
  }
}

std::string ZarnClient::SetCOpt(std::uint32_t option, float threshold, std::uint32_t numBrightestPixels) {
  VORNSUP_TRACE_ENTRY();
  return ZarnCall(names::kReplyOk, [&] {
    m_centOpt->setOption(option);
    m_centOpt->setThreshold(threshold);
    m_centOpt->setNumBrightestPixels(numBrightestPixels);
    return m_zarnCmds->SetCOpt(m_centOpt);
  });
}

std::string ZarnClient::SetCRef(std::uint32_t refPosX, std::uint32_t refPosY, std::uint32_t centBoxWidth,
                                std::uint32_t centBoxHeight) {
  VORNSUP_TRACE_ENTRY();
  return ZarnCall(names::kReplyOk, [&] {
    m_refPos->setRefPosX(refPosX);
    m_refPos->setRefPosY(refPosY);
    m_refPos->setCentBoxWidth(centBoxWidth);
    m_refPos->setCentBoxHeight(centBoxHeight);
    return m_zarnCmds->SetCRef(m_refPos);
  });
}

std::string ZarnClient::SetMode(vorntypes::CtrlMode mode, vorntypes::Camera camera) {
  VORNSUP_TRACE_ENTRY();
  return ZarnCall(names::kReplyOk, [&] {
    m_mode->setCtrlMode(mode);
    m_mode->setCamera(camera);
    return m_zarnCmds->SetMode(m_mode);
  });
}

std::string ZarnClient::Handover() {
  VORNSUP_TRACE_ENTRY();
  return ZarnCall(names::kReplyOk, [&] { return m_zarnCmds->Handover(); });
}

std::string ZarnClient::StartGuiding(std::uint8_t value) {
  VORNSUP_TRACE_ENTRY();
  return ZarnCall(names::kReplyOk, [&] { return m_zarnCmds->StartGuiding(value); });
}

std::string ZarnClient::EnableGPCentering() {
  VORNSUP_TRACE_ENTRY();
  return ZarnCall(names::kReplyOk, [&] { return m_zarnCmds->EnableGPCentering(); });
}

std::string ZarnClient::DisableGPCentering() {
  VORNSUP_TRACE_ENTRY();
  return ZarnCall(names::kReplyOk, [&] { return m_zarnCmds->DisableGPCentering(); });
}

std::string ZarnClient::GetCOpt() {
  VORNSUP_TRACE_ENTRY();
  return ZarnCall(names::kReplySim, [&] { return m_zarnCmds->GetCOpt(); });
}

std::string ZarnClient::GetCRef() {
  VORNSUP_TRACE_ENTRY();
  return ZarnCall(names::kReplySim, [&] { return m_zarnCmds->GetCRef(); });
}

std::string ZarnClient::GetControlMode() {
  VORNSUP_TRACE_ENTRY();
  return ZarnCall(names::kReplySim, [&] { return m_zarnCmds->GetControlMode(); });
}

std::string ZarnClient::GetActiveCameraFs() {
  VORNSUP_TRACE_ENTRY();
  return ZarnCall(names::kReplySim, [&] { return m_zarnCmds->GetActiveCameraFs(); });
}

}  // namespace vorn::app
