/*
 * Arbitrates ownership of a set of database points through one text point, whose words describe a
 * process. Text and Parse turn a Holder into that text and back, and Claim feeds what it parsed to
 * Judge, which weighs boot id, pid name space, pid, start time and host name. Nothing is kept here
 * between calls: the point itself is the shared state, so Claim reads it again after each write,
 * and Release reads it before emptying it.
 */
#include "vornsup/databaseClaim.hpp"

#include "shmif/shmUserRecord.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <fstream>
#include <sstream>

namespace vorn::app {
namespace {

using common::shmif::ProcessIdentity;
using common::shmif::ReadProcessStat;

// Empty when the file cannot be read; Judge then skips the look at the pid, as it wants a
// non-empty boot id that matches.
std::string BootId() {
  std::ifstream file("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(file, id);
  return id;
}

std::string HostName() {
  // The zeroed array and the length one short of it keep a terminating zero even if the name is
  // cut.
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

bool ToNumber(const std::string& text, std::uint64_t& out) {
  // 19 digits stay below the 64-bit limit of about 1.8e19, so stoull cannot overflow and throw;
  // longer texts are refused.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 19) return false;
  out = std::stoull(text);
  return true;
}

}  // namespace

DatabaseClaim::Holder DatabaseClaim::Holder::Self(const std::string& endpoint) {
  const ProcessIdentity self = ProcessIdentity::Self();
  Holder holder;
  holder.pid = self.pid;
  holder.start = self.start_time;
  holder.pidNs = self.pid_ns;
  holder.boot = BootId();
  holder.host = HostName();
  holder.since = fmt::format("{:%Y-%m-%dT%H:%M:%S}Z",
                             std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  holder.endpoint = endpoint;
  return holder;
}

std::string DatabaseClaim::Holder::Text() const {
  // Values go out unquoted and Parse splits at white space, so a value must contain none. An empty
  // one is fine: "host=" reads back as an empty host.
  return fmt::format("pid={} start={} boot={} pidns={} host={} since={} endpoint={}", pid, start, boot, pidNs, host,
                     since, endpoint);
}

std::optional<DatabaseClaim::Holder> DatabaseClaim::Holder::Parse(const std::string& text) {
  Holder holder;
  bool pid = false;
  std::istringstream words(text);
  for (std::string word; words >> word;) {
    // The first '=' splits a word, so an endpoint may contain more of them. Unknown keys are
    // skipped, while a word without '=' rejects the whole text.
    const auto equals = word.find('=');
    if (equals == std::string::npos) return std::nullopt;
    const std::string key = word.substr(0, equals);
    const std::string value = word.substr(equals + 1);
    std::uint64_t number = 0;
    if (key == "pid") {
      // Zero is refused because kill() takes pid 0 as the caller's own process group, which would
      // look alive.
      if (!ToNumber(value, number) || number == 0 || number > UINT32_MAX) return std::nullopt;
      holder.pid = static_cast<std::uint32_t>(number);
      pid = true;
    } else if (key == "start" || key == "pidns") {
      if (!ToNumber(value, number)) return std::nullopt;
      (key == "start" ? holder.start : holder.pidNs) = number;
    } else if (key == "boot") {
      holder.boot = value;
    } else if (key == "host") {
      holder.host = value;
    } else if (key == "since") {
      holder.since = value;
    } else if (key == "endpoint") {
      holder.endpoint = value;
    }
  }
  // Only the pid is required; a missing start stays 0, which Judge takes as not known.
  if (!pid) return std::nullopt;
  return holder;
}

bool DatabaseClaim::Holder::SameProcess(const Holder& other) const {
  // Pids are reused and repeat across boots and name spaces, hence all four. The claim time is
  // left out, so a later Holder of the same process still matches.
  return pid == other.pid && start == other.start && boot == other.boot && pidNs == other.pidNs;
}

std::string DatabaseClaim::Holder::Shown() const {
  return fmt::format("vornsup (pid {}{}{}{})", pid, host.empty() ? std::string() : " on " + host,
                     endpoint.empty() ? std::string() : ", serving " + endpoint,
                     since.empty() ? std::string() : ", since " + since);
}

DatabaseClaim::Life DatabaseClaim::Judge(const Holder& other, const Holder& self, std::string* why) {
  const auto say = [why](std::string text) {
    if (why != nullptr) *why = std::move(text);
  };
  if (!other.boot.empty() && other.boot == self.boot) {
    if (other.pidNs != self.pidNs || self.pidNs == 0) {
      say("it is of another pid name space of this host, where this process cannot tell whether it runs");
      return Life::kUnknown;
    }
    // Signal 0 only probes. Only ESRCH proves absence: EPERM, for one, means that the process
    // exists under another user.
    if (kill(static_cast<pid_t>(other.pid), 0) != 0 && errno == ESRCH) {
      say("no process has its pid");
      return Life::kEnded;
    }
    const auto stat = ReadProcessStat(other.pid);
    if (!stat) {
      say("its process cannot be looked at");
      return Life::kUnknown;
    }
    // With start=123456 in the point and 987654 for the running process, the pid was reused.
    if (other.start != 0 && stat->start_time != other.start) {
      say("its pid belongs to a process started at another time");
      return Life::kEnded;
    }
    // A zombie still answers kill() until its parent reaps it, so the state has to be checked too.
    if (stat->state == 'Z' || stat->state == 'X') {
      say("its process is a zombie");
      return Life::kEnded;
    }
    say("it runs");
    return Life::kAlive;
  }
  // The host name counts only once the boot ids failed to match; an empty name matches nothing.
  if (!other.host.empty() && other.host == self.host) {
    say("this host has started again since");
    return Life::kEnded;
  }
  say(fmt::format("it is on another host{}, where this process cannot tell whether it runs",
                  other.host.empty() ? std::string() : " (" + other.host + ")"));
  return Life::kUnknown;
}

DatabaseClaim::Result DatabaseClaim::Claim(juv::pesk::PykPesk& client, const network::uri& uri, const Holder& self) {
  constexpr const char* kText = juv::pesk::PykPeskType<std::string>::kName;
  Result result;
  try {
    // A second round when another supervisor wrote the point between this one's read and write.
    for (int round = 0; round < 2; ++round) {
      auto record = client.ReadRecord(uri);
      if (record.type.empty()) {
        client.CreateDataPointByValue<std::string>(uri, self.Text());
        // Reading back decides who made the point. If it names another process, the next round
        // judges that one like any holder.
        record = client.ReadRecord(uri);  // this one's, or one that another made meanwhile
        const auto named = Holder::Parse(record.value);
        if (record.type == kText && named && named->SameProcess(self)) return {Outcome::kClaimed, {}, {}, {}};
        continue;
      }
      if (record.type != kText) {
        const std::string why = fmt::format("the point {} holds a {}, not a text", uri.string(), record.type);
        return {Outcome::kUnavailable, {}, {}, why};
      }
      const auto named = Holder::Parse(record.value);
      if (named && named->SameProcess(self)) return {Outcome::kKept, {}, {}, {}};
      if (named) {
        std::string why;
        // Not being able to tell counts as held: kUnknown blocks the takeover just as kAlive does.
        if (Judge(*named, self, &why) != Life::kEnded) return {Outcome::kHeld, named, record.value, why};
        result = {Outcome::kTakenOver, named, record.value, why};
      } else if (!record.value.empty()) {
        result = {Outcome::kTakenOver, {}, record.value, "it names no process"};
      } else {
        result = {Outcome::kClaimed, {}, {}, {}};
      }
      auto point = client.GetDataPoint<std::string>(uri);
      if (!point) continue;  // gone meanwhile: made anew in the next round
      point->WriteValue(self.Text());
      // The outcome prepared above is returned only if the point still names this process;
      // otherwise the next round replaces it.
      const auto back = Holder::Parse(client.ReadRecord(uri).value);
      if (back && back->SameProcess(self)) return result;
    }
    // Others wrote it at each round: the last of them holds it.
    const auto record = client.ReadRecord(uri);
    const auto named = Holder::Parse(record.value);
    std::string why = "it took the point at the same moment as this one";
    if (named && named->SameProcess(self)) return {Outcome::kKept, {}, {}, {}};
    return {Outcome::kHeld, named, record.value, why};
  } catch (const juv::pesk::PykPeskException& e) {
    // The failure may come after the write, so the point may already name this process; a later
    // Claim would then answer kKept.
    return {Outcome::kUnavailable, {}, {}, e.what()};
  }
}

bool DatabaseClaim::Release(juv::pesk::PykPesk& client, const network::uri& uri, const Holder& self) {
  try {
    const auto named = Holder::Parse(client.ReadRecord(uri).value);
    if (!named || !named->SameProcess(self)) return false;
    auto point = client.GetDataPoint<std::string>(uri);
    if (!point) return false;
    // The point stays, with an empty text, which the next Claim takes as kClaimed without judging
    // anyone.
    point->WriteValue(std::string());
    return true;
  } catch (const juv::pesk::PykPeskException&) {
    return false;
  }
}

}  // namespace vorn::app
