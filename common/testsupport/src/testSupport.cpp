#include "vorn/testing/testSupport.hpp"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <stdexcept>

namespace vorn::testing {
namespace {

int FreePort(int type) {
  const int fd = socket(AF_INET, type, 0);
  if (fd < 0) throw std::runtime_error("socket() failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    throw std::runtime_error("bind() to a free port failed");
  }
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace

std::string UniquePrefix() {
  static std::atomic<int> counter{0};
  return "vt" + std::to_string(getpid()) + "_" + std::to_string(counter.fetch_add(1)) + "_";
}

int FreeUdpPort() { return FreePort(SOCK_DGRAM); }
int FreeTcpPort() { return FreePort(SOCK_STREAM); }

std::vector<std::string> ShmEntriesUnder(const std::string& prefix) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0 || name.rfind("sem." + prefix, 0) == 0) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

void RemoveShmUnder(const std::string& prefix) {
  std::error_code ec;
  for (const auto& name : ShmEntriesUnder(prefix)) std::filesystem::remove("/dev/shm/" + name, ec);
}

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto interval = std::chrono::microseconds(50);
  while (true) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(interval);
    interval = std::min(interval * 2, std::chrono::microseconds(5000));
  }
}

ChildProcess::ChildProcess(const std::function<int()>& body) {
  m_pid = fork();
  if (m_pid < 0) throw std::runtime_error("fork() failed");
  if (m_pid == 0) {
    int code = 99;
    try {
      code = body();
    } catch (...) {
      code = 99;
    }
    _exit(code);
  }
}

ChildProcess::~ChildProcess() {
  if (m_pid > 0 && !m_reaped) {
    kill(m_pid, SIGKILL);
    int status = 0;
    waitpid(m_pid, &status, 0);
  }
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (m_reaped) return m_exitCode;
  const bool ended = WaitFor(
      [&] {
        int status = 0;
        const pid_t r = waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid) {
          m_reaped = true;
          if (WIFEXITED(status)) m_exitCode = WEXITSTATUS(status);
          if (WIFSIGNALED(status)) m_signal = WTERMSIG(status);
          return true;
        }
        return false;
      },
      timeout);
  if (!ended) return std::nullopt;
  return m_exitCode;
}

void ChildProcess::Kill(int signal) {
  if (m_pid > 0 && !m_reaped) kill(m_pid, signal);
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vorn_test_XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  m_path = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(m_path, ec);
}

}  // namespace vorn::testing
