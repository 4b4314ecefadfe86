/*
 * Writes a supervisor's points to the online database and keeps the claim that decides whether it
 * may write some of them. Heartbeat and launch points pass through HoldsTheDatabase, which answers
 * from a cached atomic flag and now and then lets one thread run LookAtClaim to refresh it.
 * LookAtClaim is the one place that moves the claim's state, under m_claimMutex, and it logs
 * changes rather than each look. Launch points go as jobs to the point writer, which may run them
 * later; the control state is written directly, without asking for the claim.
 */
#include "vornsup/peskInterface.hpp"

#include "vornsup/logger.hpp"
#include "vornsup/names.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace vorn::app {

PeskInterface::PeskInterface(const std::string& prefix)
    : sek::PeskInterface(prefix), m_pointWriter(std::make_shared<sek::PointWriter>()) {
  VORNSUP_TRACE_ENTRY();
}

PeskInterface::~PeskInterface() {
  m_pointWriter.reset();  // its jobs write through this interface
  // The points are free for the next supervisor (one killed leaves its name, which the next takes
  // over once it finds the process ended).
  try {
    std::lock_guard lock(m_claimMutex);
    // Only a claim this object holds is given back. The mutex keeps a look in another thread from
    // changing m_self while Release uses it.
    if (m_claimHeld.load() && m_self) {
      if (auto client = GetPeskClientHandle()) {
        const juv::pesk::PykPeskWaitBudget budget(GetTimeout());
        DatabaseClaim::Release(*client, network::uri(GetPrefix() + DatabaseClaim::kLeaf), *m_self);
      }
    }
  } catch (const std::exception& e) {
    VORNSUP_LOG_DEBUG("The online database's point {} was not freed: {}", DatabaseClaim::kLeaf, e.what());
  }
  // The slot is emptied before the writer is stopped, so a later GetPeskAsyncWriter finds nothing
  // instead of a stopped writer.
  if (auto writer = m_writer.Exchange(nullptr)) writer->StopWriter();
}

void PeskInterface::SetConfig(const sek::Config& config) {
  sek::PeskInterface::SetConfig(config);
  if (config.HasParam(names::kKeyReqEndpoint)) {
    // LookAtClaim reads m_endpoint under the same mutex. An endpoint set while the claim is held
    // does not change m_self; it is used the next time a look builds the holder anew.
    std::lock_guard lock(m_claimMutex);
    m_endpoint = config.GetParam<std::string>(names::kKeyReqEndpoint);
  }
}

void PeskInterface::ClaimTheDatabase() {
  std::lock_guard lock(m_claimMutex);
  LookAtClaim(true);
}

bool PeskInterface::HoldsTheDatabase() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  // Between looks this costs two atomic reads and no lock, so frequent callers do not wait for the
  // database.
  if (now < m_nextClaimLook.load()) return m_claimHeld.load();
  std::unique_lock lock(m_claimMutex, std::try_to_lock);
  if (!lock.owns_lock()) return m_claimHeld.load();  // another thread looks now
  // The time is tested again because another thread may have finished a look between the first
  // test and the lock. With now at 5.0 s and a look due at 4.9 s, that thread has moved the next
  // look to about 6.0 s, so this one skips its own.
  if (now >= m_nextClaimLook.load()) LookAtClaim(false);
  return m_claimHeld.load();
}

void PeskInterface::LookAtClaim(bool atStart) {
  // The next look is set before the database is asked, so a look that fails or throws also counts,
  // and a dead database is not asked again by each caller.
  m_nextClaimLook = (std::chrono::steady_clock::now() + kClaimLook).time_since_epoch().count();
  const auto client = GetPeskClientHandle();
  const std::string address =
      client ? juv::pesk::PykPesk::MaskAddress(client->GetAddress()) : std::string("(none configured)");
  const std::string prefix = GetPrefix();
  DatabaseClaim::Result result;
  // A held claim keeps the holder it was made with, so later looks and the release in the
  // destructor present the same identity. In the other states the holder is rebuilt and picks up
  // the latest endpoint.
  if (!m_self || m_claimState != ClaimState::kHeld) m_self = DatabaseClaim::Holder::Self(m_endpoint);
  if (!client) {
    result.why = "no client";
  } else {
    try {
      result = DatabaseClaim::Claim(*client, network::uri(prefix + DatabaseClaim::kLeaf), *m_self);
    } catch (const std::exception& e) {  // a prefix that makes no point's address
      result.why = e.what();
    }
  }
  using Outcome = DatabaseClaim::Outcome;
  switch (result.outcome) {
    case Outcome::kClaimed:
    case Outcome::kKept:
    case Outcome::kTakenOver:
      // A takeover is logged each time it happens. Otherwise a line appears only when the claim
      // had been pending or held elsewhere; a plain first claim at start-up and the repeated looks
      // after it stay silent here.
      if (result.outcome == Outcome::kTakenOver) {
        VORNSUP_LOG_WARN("The online database {}: its point {}{} named {}, which has ended ({}): this vornsup (pid {}) "
                         "takes its points over",
                         address, prefix, DatabaseClaim::kLeaf,
                         result.other ? result.other->Shown() : "'" + result.previous + "'", result.why, m_self->pid);
      } else if (m_claimState == ClaimState::kPending || m_claimState == ClaimState::kHeldElsewhere) {
        VORNSUP_LOG_INFO("The online database {}: its points under {} are this vornsup's now (pid {}): its heartbeat "
                         "and launch points are written",
                         address, prefix, m_self->pid);
      }
      m_claimState = ClaimState::kHeld;
      m_heldBy.clear();
      m_claimHeld = true;
      return;
    case Outcome::kHeld: {
      // The flag drops before anything is logged or thrown, so other threads stop their guarded
      // writes at their next check.
      m_claimHeld = false;
      const std::string holder = result.other ? result.other->Shown() : "'" + result.previous + "'";
      // The reason's text selects the wording: exactly "it runs" gives "still runs", and any other
      // reason is shown in brackets after "may still run".
      const std::string runs = result.why == "it runs" ? "still runs" : "may still run (" + result.why + ")";
      if (atStart) {
        m_claimState = ClaimState::kHeldElsewhere;
        throw std::runtime_error(fmt::format(
            "The online database {} is in use by another supervisor: {} writes its points under {} and {}. This "
            "vornsup ends before it writes any of them, so that each system's points stay its own: stop that "
            "supervisor first, or give this one a database of its own (cfg/pesk_db) (docs/operating.md, \"One "
            "system to a host\")",
            address, holder, prefix, runs));
      }
      // The error appears once per holder, not once per look. It is logged again when the holder's
      // text differs from m_heldBy, or after the claim was held in between.
      if (m_claimState != ClaimState::kHeldElsewhere || m_heldBy != holder) {
        VORNSUP_LOG_ERROR("The online database {} is in use by another supervisor: {} writes its points under {} and "
                          "{}; this vornsup writes neither its heartbeat nor its launch points there while it does",
                          address, holder, prefix, runs);
      }
      m_claimState = ClaimState::kHeldElsewhere;
      m_heldBy = holder;
      return;
    }
    case Outcome::kUnavailable:
      // A database that fails takes nothing from a claim held; one not held yet waits for it.
      if (m_claimState == ClaimState::kHeld) return;
      if (m_claimState == ClaimState::kNotTried) {
        VORNSUP_LOG_WARN("The online database {} cannot tell now whether another supervisor writes its points under "
                         "{} ({}): this vornsup writes neither its heartbeat nor its launch points until it can, and "
                         "looks again each second",
                         address, prefix, result.why);
      }
      // Held elsewhere is kept through an outage, so that the same holder, found again when the
      // database answers, is not reported a second time. Not tried becomes pending, which lets a
      // later success log its INFO line.
      m_claimState = m_claimState == ClaimState::kHeldElsewhere ? ClaimState::kHeldElsewhere : ClaimState::kPending;
      return;
  }
}

void PeskInterface::WriteLaunchPoints(const std::string& group, std::function<bool()> write) {
  // The prefix and group name form the key of the job, so health and command line are separate
  // entries. The job's result tells the point writer whether the group was taken.
  m_pointWriter->Write(GetPrefix() + group, std::move(write));
}

void PeskInterface::SetControlState(const std::string& state) {
  VORNSUP_TRACE_ENTRY();
  SetValue(names::kPointState, state);
}

void PeskInterface::UpdateHeartbeat() {
  VORNSUP_TRACE_ENTRY();
  // This call also drives the claim: a regular heartbeat makes the look happen even when no launch
  // point is waiting.
  if (!HoldsTheDatabase()) return;
  const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
  // Nanoseconds are divided as a double to keep the fraction: 1700000000250000000 ns becomes
  // 1700000000.25 s.
  const double seconds =
      static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch).count()) / 1e9;
  SetValue(names::kPointHeartbeat, seconds);
}

void PeskInterface::SetGnurConfigToPesk(const std::string& commandLine) {
  VORNSUP_TRACE_ENTRY();
  // The health is reset first, so that the new command line does not stand beside the exit code
  // and pid of an earlier run.
  SetGnurHealthToPesk(false, 0, 0);
  // The command line is captured by value because the job may run after this call has returned.
  WriteLaunchPoints(names::kPointVornStartCmd, [this, commandLine] {
    return HoldsTheDatabase() && SetValue(names::kPointVornStartCmd, commandLine);
  });
}

void PeskInterface::SetGnurHealthToPesk(bool running, std::int32_t exitCode, std::int32_t pid) {
  WriteLaunchPoints(names::kPointVornStartRunning, [this, running, exitCode, pid] {
    // Every point is tried, whatever the one before it did. "running" goes last: a reader that sees
    // it change finds the exit code and the pid of the same change, never those of the run before.
    // Not while another supervisor holds the database's points: they are its service's.
    if (!HoldsTheDatabase()) return false;
    bool written = SetValue(names::kPointVornStartLastExitCode, exitCode);
    // SetValue stands left of && so that it runs even when the exit code was not written; the
    // other order would skip it.
    written = SetValue(names::kPointVornStartPid, pid) && written;
    return SetValue(names::kPointVornStartRunning, running) && written;
  });
}

std::shared_ptr<juv::pesk::PykPesk> PeskInterface::GetPeskClientHandle() { return GetPeskAdapter().GetPeskInstance(); }

std::shared_ptr<sek::PeskAsyncWriter> PeskInterface::GetPeskAsyncWriter() { return m_writer.Load(); }

void PeskInterface::SetupPeskAsyncWriter(std::chrono::seconds connectionTimeout, std::chrono::milliseconds period) {
  // An earlier writer is stopped here, not only released: whoever still holds it (GetPeskAsyncWriter)
  // would otherwise keep a second writer thread running beside the new one.
  if (auto earlier = m_writer.Exchange(nullptr)) earlier->StopWriter();
  auto writer = std::make_shared<sek::PeskAsyncWriter>(connectionTimeout, period);
  // The writer enters the slot before it is configured, so if a later step throws, the next set-up
  // or the destructor still finds it and stops it.
  m_writer.Store(writer);
  if (!writer) {
    VORNSUP_LOG_ERROR("Failed to create PeskAsyncWriter object");
    throw std::runtime_error("PeskAsyncWriter creation failed");
  }
  // The prefix is handed over once, as it is now; a SetConfig that changes it later does not reach
  // this writer from here.
  writer->Configure(connectionTimeout, period, GetPrefix());
  writer->StartWriter();
}

}  // namespace vorn::app
