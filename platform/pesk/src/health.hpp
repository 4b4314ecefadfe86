// The health of one database address in a process: its failures counted, and its outages told in
// a few lines, shared by every client of the process that uses the address.
//
// Lines (logger "vorn"; the address masked):
//  - ERROR when the database starts failing: "Online database '<address>' fails: <reason>. Its points
//    are not written until it works again.";
//  - WARN at the 10th, 100th, 1000th ... failed operation of the outage: "... still fails: <n>
//    operations failed in <t> s, the last: <reason>";
//  - INFO once a write begun during the outage goes through: "... works again, after <n> failed
//    operations in <t> s". A read does not end an outage (a locked or full database answers reads),
//    nor a write begun before it with the whole time-out.
//  - A relapse, an outage that begins within PykPesk::kRelapseWindow of the end of the one before (a
//    database that takes some writes and not others): WARN "... fails again within 60 s of working
//    again, the <n>th time in a row (it takes some writes and not others): <reason>", it and its end
//    only at the 1st, 10th, 100th ... relapse in a row; a relapse whose start was not logged says it
//    still fails from its 100th failure on; once the database has then taken writes for the window,
//    one INFO "... works again: no failure for 60 s after it failed again <n> times in a row".
//  - WARN once per process when a client finds the database's file removed or replaced under it,
//    however many of its clients find it: "Online database '<address>': its file was removed under
//    this process; ...".
// The reason is given without the prefix "pesk database '<address>': " that the line names already,
// and without a server's final full stop.
//
// Threads: any; every member is guarded by the health's own mutex, which nothing else is taken under
// but the logger's.
#pragma once

#include "pesk/errors.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace juv::pesk::detail {

class Health {
 public:
  explicit Health(std::string shown) : m_shown(std::move(shown)), m_prefix("pesk database '" + m_shown + "': ") {}

  bool Failing() const {
    std::lock_guard lock(m_mutex);
    return m_failures.failing;
  }

  // The outage under way (its number), 0 when the database works.
  std::uint64_t Outage() const {
    std::lock_guard lock(m_mutex);
    return m_failures.failing ? m_failures.outages : 0;
  }

  PykPeskFailures Get() const {
    std::lock_guard lock(m_mutex);
    return m_failures;
  }

  // An operation failed because of the database: counted, and logged as above.
  void Failed(std::string_view reason);

  // A client found the file `identity` (of the database at the address) removed or replaced: logged
  // at the first client's finding only.
  void FileChanged(const std::string& identity, std::string_view text);

  // A write that began during the outage `outage` went through. One that began before the outage
  // (with the time-out, not the outage's patience) shows no more than that the database is slow.
  void Succeeded(std::uint64_t outage);

 private:
  double Seconds() const;  // since the current outage began

  const std::string m_shown;
  const std::string m_prefix;  // of the errors' texts
  mutable std::mutex m_mutex;  // guards the members below
  PykPeskFailures m_failures;
  std::chrono::steady_clock::time_point m_since;  // the start of the current outage
  bool m_worked = false;                              // an outage ended
  std::chrono::steady_clock::time_point m_workedSince;  // when the last outage ended
  std::uint64_t m_relapses = 0;  // outages in a row, each within kRelapseWindow of the end of the one before
  bool m_unsaid = false;         // the end of the last relapse was not logged
  std::deque<std::string> m_gone;  // the files found removed or replaced, the newest kGoneKept
};

// The health of an address (shown: the address masked), shared by the clients of the process that
// use it, and forgotten with the last of them.
std::shared_ptr<Health> HealthOf(const std::string& address, const std::string& shown);

}  // namespace juv::pesk::detail
