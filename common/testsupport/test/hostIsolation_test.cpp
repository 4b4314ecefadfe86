// Test programs that use the shipped ports and the bare shared-memory names run in namespaces of
// their own, where a system running on the host cannot meet them; where they stay in the host's,
// they name what holds those ports and names there.
#include "vorn/testing/hostIsolation.hpp"
#include "vorn/testing/testSupport.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace vorn_hostIsolation_test {
namespace {

// A process that listens on a TCP port of 127.0.0.1 and maps a shared-memory segment, until its
// parent closes the pipe it waits on.
class Holder {
 public:
  Holder(int port, const std::string& name) {
    int ready[2], hold[2];
    if (::pipe(ready) != 0 || ::pipe(hold) != 0) throw std::runtime_error("pipe");
    m_child = std::make_unique<vorn::testing::ChildProcess>([=] {
      ::close(ready[0]);
      ::close(hold[1]);
      const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<std::uint16_t>(port));
      if (::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(sock, 1) != 0) return 2;
      const int fd = ::shm_open(("/" + name).c_str(), O_CREAT | O_RDWR, 0600);
      if (fd < 0 || ::ftruncate(fd, 4096) != 0) return 3;
      void* mapped = ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
      ::close(fd);
      if (mapped == MAP_FAILED) return 4;
      const char up = 1;
      if (::write(ready[1], &up, 1) != 1) return 5;
      char end;
      [[maybe_unused]] const auto n = ::read(hold[0], &end, 1);
      return 0;
    });
    ::close(ready[1]);
    ::close(hold[0]);
    m_hold = hold[1];
    char up = 0;
    m_ready = ::read(ready[0], &up, 1) == 1;
    ::close(ready[0]);
  }
  ~Holder() {
    ::close(m_hold);
    m_child->Wait(std::chrono::milliseconds(10000));
  }
  bool Ready() const { return m_ready; }
  pid_t Pid() const { return m_child->Pid(); }

 private:
  std::unique_ptr<vorn::testing::ChildProcess> m_child;
  int m_hold = -1;
  bool m_ready = false;
};

// What is held is named with its process; a free port, a missing name and a name nobody maps (what
// a killed run left) are not.
TEST(HostIsolation, WhatHoldsAPortOrANameIsNamedWithItsProcess) {
  const std::string prefix = vorn::testing::UniquePrefix();
  const int port = vorn::testing::FreeTcpPort();
  const int free = vorn::testing::FreeTcpPort();
  const std::string held = prefix + "held", left = prefix + "left", missing = prefix + "missing";
  const int fd = ::shm_open(("/" + left).c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  {
    Holder holder(port, held);
    ASSERT_TRUE(holder.Ready());
    const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string process = fmt::format("(pid {}, {})", holder.Pid(), exe);
    const auto found = vorn::testing::HeldOnThisHost({port, free}, {held, left, missing});
    ASSERT_EQ(found.size(), 2u) << ::testing::PrintToString(found);
    EXPECT_EQ(found[0].rfind(fmt::format("TCP port {} is listened on by ", port), 0), 0u) << found[0];
    EXPECT_NE(found[0].find(process), std::string::npos) << found[0];
    EXPECT_EQ(found[1].rfind("/dev/shm/" + held + " is held by ", 0), 0u) << found[1];
    EXPECT_NE(found[1].find(process), std::string::npos) << found[1];
  }
  EXPECT_EQ(vorn::testing::HeldOnThisHost({port}, {held, left}), std::vector<std::string>{}) << "once it has ended";
  vorn::testing::RemoveShmUnder(prefix);
}

// body() in a child process moved out of the host as a program of the shipped ports is before main
// (MoveOutOfTheHost): its exit status, or, where the host gives no namespaces, why (body not run).
struct Moved {
  std::optional<int> code;
  std::string noNamespaces;
};
Moved RunMovedOutOfTheHost(const std::function<int()>& body) {
  constexpr int kNotMoved = 10;
  int reason[2];
  if (::pipe(reason) != 0) throw std::runtime_error("pipe");
  char program[] = "hostIsolation_test";
  char* argv[] = {program, nullptr};
  vorn::testing::ChildProcess child([&] {
    ::close(reason[0]);
    ::unsetenv(vorn::testing::kIsolationVariable);
    ::unsetenv(vorn::testing::kHostNamespacesVariable);
    if (const std::string why = vorn::testing::MoveOutOfTheHost(argv); !why.empty()) {
      [[maybe_unused]] const auto n = ::write(reason[1], why.data(), why.size());
      return kNotMoved;
    }
    return body();
  });
  ::close(reason[1]);
  Moved moved;
  moved.code = child.Wait(std::chrono::milliseconds(60000));
  std::string why(512, '\0');
  why.resize(static_cast<std::size_t>(std::max<ssize_t>(0, ::read(reason[0], why.data(), why.size()))));
  ::close(reason[0]);
  if (moved.code == kNotMoved) moved.noNamespaces = why.empty() ? "(no reason given)" : why;
  return moved;
}

// A process moved out of the host meets none of what the host's processes hold: its /dev/shm is
// its own, and the port the host's process listens on is free on its loopback interface (up). Kept
// in the host's namespaces, it says why. In child processes of their own.
TEST(HostIsolation, AMovedProcessMeetsNothingOfTheHost) {
  const std::string prefix = vorn::testing::UniquePrefix();
  const std::string name = prefix + "held";
  const int port = vorn::testing::FreeTcpPort();
  struct Removed {
    std::string prefix;
    ~Removed() { vorn::testing::RemoveShmUnder(prefix); }
  } removed{prefix};
  Holder holder(port, name);
  ASSERT_TRUE(holder.Ready());
  char program[] = "hostIsolation_test";
  char* argv[] = {program, nullptr};

  vorn::testing::ChildProcess kept([&] {
    ::unsetenv(vorn::testing::kIsolationVariable);
    ::setenv(vorn::testing::kHostNamespacesVariable, "1", 1);
    const std::string why = vorn::testing::MoveOutOfTheHost(argv);
    if (why != "VORN_TEST_HOST_NAMESPACES=1" || vorn::testing::MovedOutOfTheHost()) return 2;
    if (vorn::testing::WhyInTheHostsNamespaces() != why) return 3;
    if (std::getenv(vorn::testing::kIsolationVariable) != "host: " + why) return 4;
    return vorn::testing::HeldOnThisHost({port}, {name}).size() == 2 ? 0 : 5;
  });
  EXPECT_EQ(kept.Wait(std::chrono::milliseconds(10000)), 0);

  const Moved moved = RunMovedOutOfTheHost([&] {
    if (!vorn::testing::MovedOutOfTheHost() || std::getenv(vorn::testing::kIsolationVariable) != std::string("namespaces")) {
      return 2;
    }
    if (std::filesystem::exists("/dev/shm/" + name) || !std::filesystem::is_empty("/dev/shm")) return 3;
    if (!vorn::testing::HeldOnThisHost({port}, {name}).empty()) return 4;
    const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    return ::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(sock, 1) == 0 ? 0 : 5;
  });
  if (!moved.noNamespaces.empty()) GTEST_SKIP() << "this host gives the process no namespaces of its own: " << moved.noNamespaces;
  EXPECT_EQ(moved.code, 0);
}

// A program of the shipped ports and bare names kept in the host's namespaces
// (VORN_TEST_HOST_NAMESPACES=1), in namespaces of the test's own that stand for the host: where
// nothing holds those ports and names, each of its tests says at its start that it runs in the
// host's namespaces, and why; beside a process that listens on a shipped port, no test runs, and
// the refusal names that process and why the program stays there.
TEST(HostIsolation, AProgramKeptInTheHostsNamespacesSaysSoInEachTestOrRefusesBesideAHolder) {
  struct Case {
    bool held;
    const char* what;
  };
  for (const Case c : {Case{false, "nothing held"}, Case{true, "a process on port 14001"}}) {
    SCOPED_TRACE(c.what);
    const vorn::testing::TempDir dir;
    const std::string output = (dir.Path() / "output").string();
    const Moved host = RunMovedOutOfTheHost([&] {
      // The holder lives until the program, this process once it has executed it, ends.
      std::optional<Holder> holder;
      if (c.held && !holder.emplace(14001, vorn::testing::UniquePrefix() + "held").Ready()) return 2;
      ::unsetenv(vorn::testing::kIsolationVariable);
      ::setenv(vorn::testing::kHostNamespacesVariable, "1", 1);
      const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) return 3;
      // One pass, whatever repeat this run was given (GTEST_REPEAT is inherited): two tests, two notes.
      char program[] = TESTSUPPORT_ISOLATED_PROBE;
      char once[] = "--gtest_repeat=1";
      char* argv[] = {program, once, nullptr};
      ::execv(program, argv);
      return 127;
    });
    if (!host.noNamespaces.empty()) {
      GTEST_SKIP() << "this host gives the test no namespaces of its own to stand for a host: " << host.noNamespaces;
    }
    std::ifstream in(output);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string note = "[  NOTE    ] in the host's namespaces: VORN_TEST_HOST_NAMESPACES=1; this test starts "
                             "vornsup and zarn on the shipped ports or under the shared-memory topics' bare names";
    std::size_t notes = 0, runs = 0;
    std::istringstream lines(text);
    for (std::string line, previous; std::getline(lines, line); previous = line) {
      if (line.rfind("[ RUN      ] ", 0) == 0) ++runs;
      if (line.rfind("[  NOTE    ] ", 0) != 0) continue;
      ++notes;
      EXPECT_EQ(line.rfind(note, 0), 0u) << line;
      EXPECT_EQ(previous.rfind("[ RUN      ] IsolatedProbe.", 0), 0u) << "a note not at a test's start: " << text;
    }
    EXPECT_EQ(text.find("(null)"), std::string::npos) << text;
    if (!c.held) {
      EXPECT_EQ(host.code, std::optional<int>(0)) << text;
      EXPECT_EQ(runs, 2u) << text;
      EXPECT_EQ(notes, 2u) << "each test says where it runs: " << text;
    } else {
      EXPECT_NE(host.code, std::optional<int>(0)) << text;
      EXPECT_EQ(notes, 0u) << text;
      EXPECT_EQ(text.find("[       OK ]"), std::string::npos) << "a test ran beside the holder: " << text;
      EXPECT_NE(text.find("TCP port 14001 is listened on by "), std::string::npos) << text;
      EXPECT_NE(text.find("not here (VORN_TEST_HOST_NAMESPACES=1): no test runs"), std::string::npos) << text;
    }
  }
}

}  // namespace
}  // namespace vorn_hostIsolation_test
