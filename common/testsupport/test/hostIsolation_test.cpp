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
    if (std::getenv(vorn::testing::kIsolationVariable) != "host: " + why) return 3;
    return vorn::testing::HeldOnThisHost({port}, {name}).size() == 2 ? 0 : 4;
  });
  EXPECT_EQ(kept.Wait(std::chrono::milliseconds(10000)), 0);

  int reason[2];
  ASSERT_EQ(::pipe(reason), 0);
  vorn::testing::ChildProcess moved([&] {
    ::close(reason[0]);
    ::unsetenv(vorn::testing::kIsolationVariable);
    ::unsetenv(vorn::testing::kHostNamespacesVariable);
    const std::string why = vorn::testing::MoveOutOfTheHost(argv);
    if (!why.empty()) {
      [[maybe_unused]] const auto n = ::write(reason[1], why.data(), why.size());
      return 10;
    }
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
  ::close(reason[1]);
  const auto code = moved.Wait(std::chrono::milliseconds(10000));
  std::string why(512, '\0');
  why.resize(static_cast<std::size_t>(std::max<ssize_t>(0, ::read(reason[0], why.data(), why.size()))));
  ::close(reason[0]);
  if (code == 10) GTEST_SKIP() << "this host gives the process no namespaces of its own: " << why;
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace vorn_hostIsolation_test
