#include "vornsup/childProcess.hpp"

#include "skolt/descriptorLimit.hpp"
#include "skolt/fatalSignal.hpp"
#include "skolt/logText.hpp"
#include "vorn/app/supervisorLink.hpp"
#include "vornsup/logger.hpp"

#include <fmt/format.h>

#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>

namespace vorn::app {

namespace {

bool IsExecutableFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The exit code of a wait status: the exit status, or 128 + the signal that ended the child.
std::int32_t ExitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 0;
}

}  // namespace

ChildProcess::ChildProcess(std::string command, std::vector<std::string> arguments)
    : m_command(std::move(command)), m_arguments(std::move(arguments)) {}

ChildProcess::~ChildProcess() {
  if (m_output && m_reaped) (void)m_output->WaitEnd(ChildOutput::kEndWait);
}

std::vector<std::string> ChildProcess::GetCommandLineList() const {
  std::vector<std::string> list{m_command};
  list.insert(list.end(), m_arguments.begin(), m_arguments.end());
  return list;
}

std::string ChildProcess::GetCommandLine() const {
  std::string line;
  const auto list = GetCommandLineList();
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) line += ' ';
    line += list[i];
  }
  return line;
}

std::string ChildProcess::DescribeArguments() const {
  std::string text = "[";
  const auto list = GetCommandLineList();
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) text += ", ";
    text += "\"" + common::EscapeLogText(list[i]) + "\"";
  }
  return text + "]";
}

void ChildProcess::SetEnvironment(const std::string& name, const std::string& value) {
  const std::string prefix = name + "=";
  const auto same = [&](const std::string& setting) { return setting.rfind(prefix, 0) == 0; };
  m_environment.erase(std::remove_if(m_environment.begin(), m_environment.end(), same), m_environment.end());
  m_environment.push_back(prefix + value);
}

std::string ChildProcess::FindExecutable(const std::string& command) {
  if (command.empty()) return {};
  if (command.find('/') != std::string::npos) return IsExecutableFile(command) ? command : std::string();
  const char* path = std::getenv("PATH");
  std::string directories;
  if (path != nullptr) {
    directories = path;
  } else {
    // execvp's search path when PATH is not set.
    const std::size_t n = ::confstr(_CS_PATH, nullptr, 0);
    directories.resize(n);
    if (n > 0) ::confstr(_CS_PATH, directories.data(), n);
    directories.resize(directories.find('\0') == std::string::npos ? directories.size() : directories.find('\0'));
  }
  std::size_t begin = 0;
  while (begin <= directories.size()) {
    const std::size_t end = std::min(directories.find(':', begin), directories.size());
    const std::string directory = directories.substr(begin, end - begin);
    const std::string candidate = (directory.empty() ? std::string(".") : directory) + "/" + command;
    if (IsExecutableFile(candidate)) return candidate;
    begin = end + 1;
  }
  return {};
}

void ChildProcess::Launch() {
  if (FindExecutable(m_command).empty()) {
    throw std::runtime_error(fmt::format("Start command '{}' (cfg/vorn_start_command) is not an executable file{}",
                                         m_command,
                                         m_command.find('/') == std::string::npos ? " in PATH" : ""));
  }
  // Everything the child uses is made before the fork: between fork and exec it calls only
  // async-signal-safe functions.
  std::vector<std::string> words = GetCommandLineList();
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  // The supervisor's environment, with its pid for the child to link itself to it and the
  // description's own settings in place of the inherited variables of their names.
  const pid_t parent = ::getpid();
  std::vector<std::string> environment{vorn::app::SupervisorPidSetting(parent)};
  environment.insert(environment.end(), m_environment.begin(), m_environment.end());
  const std::size_t own = environment.size();
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view inherited(*entry);
    const auto sameName = [&](const std::string& setting) {
      return inherited.substr(0, inherited.find('=')) == std::string_view(setting).substr(0, setting.find('='));
    };
    if (std::none_of(environment.begin(), environment.begin() + static_cast<std::ptrdiff_t>(own), sameName)) {
      environment.emplace_back(*entry);
    }
  }
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  rlimit limit{};
  const int maxDescriptor =
      ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < 65536
          ? static_cast<int>(limit.rlim_cur)
          : 65536;

  auto output = std::make_unique<ChildOutput>(m_outputQueue);

  // Every signal sent is blocked across the fork: until the child has set its dispositions back to
  // the default, a signal it got (a stop right after the launch) would run the supervisor's handler
  // in the child, which tells the supervisor's own loop (a signal 15 that ended the supervisor) and
  // leaves the child running. Blocked, it waits and then takes its default action. A fault is not
  // blocked: blocked, it would end the process without the crash report (skolt/fatalSignal.hpp).
  const sigset_t sent = vorn::common::AsynchronousSignals();
  sigset_t before;
  ::pthread_sigmask(SIG_SETMASK, &sent, &before);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The child ends with its supervisor: signal 15 when the forking thread ends (a supervisor
    // killed with signal 9 included). A supervisor that ended before this line leaves the child to
    // another parent, which the death signal would never reach: such a child ends here.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(1);
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    ::sigemptyset(&standard.sa_mask);
    for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &standard, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // The child starts with the descriptor limit the supervisor started with, not the one its
    // command server raised.
    vorn::common::RestoreStartingDescriptorLimit();
    output->AttachInChild();
    if (::syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
      for (int fd = 3; fd < maxDescriptor; ++fd) ::close(fd);
    }
    ::execvpe(argv[0], argv.data(), envp.data());
    ::_exit(1);
  }
  const int forkError = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  m_pid = pid;
  m_reaped = false;
  m_lastExitCode = 0;
  m_endSignal = 0;
  if (pid < 0) throw std::system_error(forkError, std::generic_category(), "fork of " + m_command);
  output->Start(m_command);
  m_output = std::move(output);
}

bool ChildProcess::Reap() {
  if (m_pid <= 0 || m_reaped) return m_reaped;
  int status = 0;
  const pid_t result = ::waitpid(m_pid, &status, WNOHANG);
  if (result == m_pid) {
    m_reaped = true;
    m_lastExitCode = ExitCodeOf(status);
    m_endSignal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    VORNSUP_LOG_BOUNDED_INFO("Child {} ({}) ended {}", m_pid, m_command, EndedHow());
  } else if (result < 0 && errno == ECHILD) {
    // Not our child (any more): nothing to collect and nothing to signal.
    m_reaped = true;
  }
  return m_reaped;
}

bool ChildProcess::IsRunning() {
  if (m_pid <= 0 || Reap()) return false;
  return ::kill(m_pid, 0) == 0;
}

bool ChildProcess::WaitReaped(std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  auto pause = std::chrono::microseconds(200);
  while (!Reap()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(20'000));
  }
  return true;
}

bool ChildProcess::Stop(std::chrono::milliseconds bound) {
  if (m_pid <= 0 || Reap()) return m_pid > 0;
  ::kill(m_pid, SIGTERM);
  // A stopped child (signal 19, a debugger) takes its signal 15 only once it runs again.
  ::kill(m_pid, SIGCONT);
  if (WaitReaped(bound)) return true;
  VORNSUP_LOG_BOUNDED_WARN("Child {} ({}) did not end within {} ms of signal 15: sending signal 9", m_pid, m_command,
                   bound.count());
  ::kill(m_pid, SIGKILL);
  if (WaitReaped(bound)) return true;
  VORNSUP_LOG_BOUNDED_ERROR("Child {} ({}) did not end within {} ms of signal 9", m_pid, m_command, bound.count());
  return false;
}

std::string ChildProcess::LastError(std::chrono::milliseconds bound) {
  if (!m_output) return {};
  m_output->WaitEnd(bound);
  return m_output->LastError();
}

std::optional<std::chrono::steady_clock::duration> ChildProcess::LastErrorBeforeEnd() const {
  if (!m_output) return std::nullopt;
  return m_output->LastErrorBeforeEnd();
}

std::string ChildProcess::EndedHow() const {
  if (m_endSignal <= 0) return fmt::format("with exit code {}", m_lastExitCode);
  const char* abbreviation = ::sigabbrev_np(m_endSignal);
  return abbreviation == nullptr ? fmt::format("by signal {}", m_endSignal)
                                 : fmt::format("by signal {} (SIG{})", m_endSignal, abbreviation);
}

std::string ChildProcess::EndReason(std::chrono::milliseconds bound) {
  const std::string error = LastError(bound);
  return error.empty() ? std::string() : "; its last ERROR: " + error;
}

}  // namespace vorn::app
