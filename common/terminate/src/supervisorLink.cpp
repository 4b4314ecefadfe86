#include "vorn/app/supervisorLink.hpp"

#include <sys/prctl.h>
#include <unistd.h>

#include <charconv>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string_view>

namespace vorn::app {
namespace {

// The parent of a process, from /proc/<pid>/stat (the field after the state, after the name's
// closing parenthesis: the name may hold blanks and parentheses); 0 when it cannot be read.
pid_t ParentOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(in, text);
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 4 >= text.size()) return 0;
  const auto begin = text.find(' ', close + 3);
  if (begin == std::string::npos) return 0;
  pid_t parent = 0;
  const char* first = text.data() + begin + 1;
  const auto result = std::from_chars(first, text.data() + text.size(), parent);
  return result.ec == std::errc() ? parent : 0;
}

// Whether `ancestor` is the process or one of its forebears (at most 64 generations up).
bool IsAncestor(pid_t ancestor, pid_t process) {
  for (int generation = 0; generation < 64 && process > 0; ++generation) {
    if (process == ancestor) return true;
    if (process == 1) return false;
    process = ParentOf(process);
  }
  return false;
}

}  // namespace

SupervisorLink LinkToSupervisor() {
  SupervisorLink link;
  const char* text = std::getenv(kSupervisorPidVariable);
  if (text == nullptr) return link;
  const std::string_view value(text);
  pid_t supervisor = 0;
  const auto result = std::from_chars(value.data(), value.data() + value.size(), supervisor);
  if (result.ec != std::errc() || result.ptr != value.data() + value.size() || supervisor <= 0) {
    link.state = SupervisorLink::State::kInvalid;
    link.value = value;
    return link;
  }
  // First the signal, then the check: a parent that ends after the check signals; one that ended
  // before it is no longer the parent.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  link.supervisor = supervisor;
  link.parent = ::getppid();
  link.state = IsAncestor(supervisor, link.parent) ? SupervisorLink::State::kLinked : SupervisorLink::State::kGone;
  return link;
}

std::string SupervisorPidSetting(pid_t supervisor) {
  return std::string(kSupervisorPidVariable) + "=" + std::to_string(supervisor);
}

}  // namespace vorn::app
