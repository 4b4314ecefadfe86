#include "redisServer.hpp"

#include "vorn/testing/testSupport.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace vorn::testing {

namespace {
bool Accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}
}  // namespace

RedisServer::RedisServer() : m_port(FreeTcpPort()) { Start(); }

RedisServer::~RedisServer() { Stop(); }

void RedisServer::Start() {
  if (m_pid > 0) return;
  const std::string port = std::to_string(m_port);
  std::vector<std::string> args = {"redis-server", "--port",    port,  "--bind",       "127.0.0.1", "--save", "",
                                   "--appendonly", "yes", "--appendfsync", "always", "--dir", m_dir.Path().string(),        "--daemonize", "no",  "--loglevel", "warning",
                                   "--protected-mode", "yes"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const int rc = posix_spawnp(&m_pid, "redis-server", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    m_pid = -1;
    throw std::runtime_error("cannot start redis-server (is it installed? scripts/install-deps): errno " +
                             std::to_string(rc));
  }
  if (!WaitFor([&] { return Accepts(m_port); }, std::chrono::seconds(5))) {
    Stop();
    throw std::runtime_error("redis-server did not accept connections on port " + port + " within 5 s");
  }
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
