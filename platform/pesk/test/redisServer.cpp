#include "redisServer.hpp"

#include "vorn/testing/testSupport.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <cerrno>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace vorn::testing {

namespace {
// A command as the server reads it (an array of bulk strings), for any bytes.
std::string Command(const std::vector<std::string>& args) {
  std::string text = "*" + std::to_string(args.size()) + "\r\n";
  for (const auto& a : args) text += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
  return text;
}

// True when the server on the port is the process pid (another test's server may have taken the
// port while ours was stopped) and has loaded its data: asks it "INFO" (after AUTH with the
// password, when there is one) and looks for its process id and "loading:0".
bool ServesLoaded(int port, pid_t pid, const std::string& password) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  timeval tv{0, 200'000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  const std::string request = (password.empty() ? std::string() : Command({"AUTH", password})) + Command({"INFO"});
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    // The reply is one bulk string: "$<length>\r\n<text>\r\n".
    std::size_t want = std::string::npos;
    char buffer[4096];
    while (reply.size() < want) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      reply.append(buffer, static_cast<std::size_t>(n));
      if (!password.empty() && reply.rfind("+OK\r\n", 0) == 0) reply.erase(0, 5);  // AUTH's answer
      const auto header = reply.find("\r\n");
      if (want == std::string::npos && header != std::string::npos && reply[0] == '$') {
        want = header + 2 + std::stoul(reply.substr(1, header - 1)) + 2;
      }
    }
  }
  ::close(fd);
  return reply.find("\r\nprocess_id:" + std::to_string(pid) + "\r\n") != std::string::npos &&
         reply.find("\r\nloading:0\r\n") != std::string::npos;
}

// A port outside the kernel's ephemeral range, where the other tests' free ports come from, so
// that a stopped server's port is not handed to another test meanwhile.
int RedisPort() {
  static std::atomic<int> next{20000 + static_cast<int>(::getpid() % 5000) * 2};
  for (int i = 0; i < 100; ++i) {
    const int port = next.fetch_add(1);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (free) return port;
  }
  throw std::runtime_error("no free port for redis-server from 20000 to 30000");
}
}  // namespace

RedisServer::RedisServer(bool durable, std::string password, std::vector<std::string> settings)
    : m_port(RedisPort()), m_durable(durable), m_password(std::move(password)), m_settings(std::move(settings)) {
  Start();
}

RedisServer::~RedisServer() { Stop(); }

void RedisServer::Start() {
  if (m_pid > 0) return;
  // A first start whose server ends at once (its port taken meanwhile by a process outside this
  // test's network namespace) is made again on the next free port; a restart keeps its port.
  const int attempts = m_started ? 1 : 3;
  for (int attempt = 1;; ++attempt) {
    const std::string failure = StartOnce();
    if (failure.empty()) {
      m_started = true;
      return;
    }
    if (attempt >= attempts || m_pid > 0) {
      Stop();
      throw std::runtime_error(failure);
    }
    m_port = RedisPort();
  }
}

std::string RedisServer::StartOnce() {
  const std::string port = std::to_string(m_port);
  const std::string log = (m_dir.Path() / "redis-server.log").string();
  std::vector<std::string> args = {"redis-server", "--port",    port,  "--bind",       "127.0.0.1", "--save", "",
                                   "--appendonly", m_durable ? "yes" : "no", "--appendfsync", "always", "--dir", m_dir.Path().string(),        "--daemonize", "no",  "--loglevel", "warning",
                                   "--protected-mode", "yes"};
  if (!m_password.empty()) args.insert(args.end(), {"--requirepass", m_password});
  args.insert(args.end(), m_settings.begin(), m_settings.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  const int rc = posix_spawnp(&m_pid, "redis-server", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    m_pid = -1;
    throw std::runtime_error("cannot start redis-server (is it installed? scripts/install-deps): errno " +
                             std::to_string(rc));
  }
  const pid_t pid = m_pid;
  int status = 0;
  bool ended = false;
  // A set-up's bound, generous for a loaded host: the server's own start takes milliseconds.
  const bool serves = WaitFor(
      [&] {
        if (::waitpid(pid, &status, WNOHANG) == pid) {
          ended = true;
          return true;
        }
        return ServesLoaded(m_port, pid, m_password);
      },
      std::chrono::seconds(20));
  if (serves && !ended) return {};
  std::string said;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) said += (said.empty() ? "" : " | ") + line;
  if (ended) {
    m_pid = -1;
    return fmt::format("redis-server (pid {}) on port {} ended before it served ({}); its log: {}", pid, port,
                       WIFEXITED(status) ? fmt::format("exit status {}", WEXITSTATUS(status))
                                         : fmt::format("signal {}", WTERMSIG(status)),
                       said.empty() ? "empty" : said);
  }
  return fmt::format("redis-server (pid {}) did not serve port {} within 20 s; its log: {}", pid, port,
                     said.empty() ? "empty" : said);
}

void RedisServer::Stop() {
  if (m_pid <= 0) return;
  ::kill(m_pid, SIGTERM);
  int status = 0;
  while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
  }
  m_pid = -1;
}

}  // namespace vorn::testing
