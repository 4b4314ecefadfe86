// A redis-server of the test's own: a child process on a free loopback port, with its data in an append-only file of its own (so it
// survives a restart) and its log beside it, stopped (SIGTERM, then waited for) at destruction. Stop and Start again on the same port stand
// for a database that goes away and comes back.
#pragma once

#include <sys/types.h>

#include "vorn/testing/testSupport.hpp"

#include <memory>
#include <string>
#include <vector>

namespace vorn::testing {

class RedisServer {
 public:
  // durable: every write is in the append-only file before the reply (survives a restart);
  // otherwise nothing is persisted (for benchmarks). password: the default user's ("requirepass"),
  // none when empty. settings: further arguments of redis-server ("--user", "alice", "on", ...).
  // Starts it; fails the test (throws std::runtime_error, with the server's log) when it does not
  // come up in 20 s.
  explicit RedisServer(bool durable = true, std::string password = {}, std::vector<std::string> settings = {});
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  int Port() const noexcept { return m_port; }
  std::string Address() const { return "redis://127.0.0.1:" + std::to_string(m_port); }

  void Stop();
  void Start();

 private:
  int m_port;
  TempDir m_dir;  // the append-only file, so that the data outlives a restart
  bool m_durable;
  std::string m_password;
  std::vector<std::string> m_settings;
  pid_t m_pid = -1;
  bool m_started = false;  // it served once: a restart keeps its port

  // One start on m_port: empty when it serves; otherwise why not (m_pid is -1 when it ended).
  std::string StartOnce();
};

// A database of the test's own: kind "sqlite" (a file in a folder of its own) or "redis" (a
// redis-server of its own).
class TestDatabase {
 public:
  explicit TestDatabase(const std::string& kind) {
    if (kind == "redis") {
      m_redis = std::make_unique<RedisServer>();
      m_address = m_redis->Address();
    } else {
      m_address = (m_dir.Path() / "pesk.db").string();
    }
  }
  const std::string& Address() const noexcept { return m_address; }

 private:
  TempDir m_dir;
  std::unique_ptr<RedisServer> m_redis;
  std::string m_address;
};

}  // namespace vorn::testing
