// Free ports for tests: parallel test processes never pick the same number, whatever their pids.
#include "vorn/testing/testSupport.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <vector>

namespace vorn_freePort_test {
namespace {

// Processes started one after another (pids close together, as under a parallel test run) pick
// ports at once: forked children (which hold blocks of their own, though each starts from its
// parent's state) and the parent. Every number is different and in the test range.
TEST(FreePort, ProcessesPickingAtOnceNeverShareANumber) {
  constexpr int kChildren = 6;
  constexpr int kEach = 40;  // more than two blocks each
  int portsPipe[2];
  int holdPipe[2];  // the children hold their blocks until the parent closes this
  ASSERT_EQ(::pipe(portsPipe), 0);
  ASSERT_EQ(::pipe(holdPipe), 0);
  std::vector<pid_t> children;
  for (int c = 0; c < kChildren; ++c) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(portsPipe[0]);
      ::close(holdPipe[1]);
      for (int i = 0; i < kEach; ++i) {
        const int port = i % 2 ? vorn::testing::FreeTcpPort() : vorn::testing::FreeUdpPort();
        if (::write(portsPipe[1], &port, sizeof port) != sizeof port) ::_exit(2);
      }
      char end;
      [[maybe_unused]] const auto n = ::read(holdPipe[0], &end, 1);
      ::_exit(0);
    }
    children.push_back(child);
  }
  ::close(portsPipe[1]);
  ::close(holdPipe[0]);
  std::vector<int> ports;
  for (int i = 0; i < kEach; ++i) ports.push_back(i % 2 ? vorn::testing::FreeUdpPort() : vorn::testing::FreeTcpPort());
  for (int i = 0; i < kChildren * kEach; ++i) {
    int port = 0;
    ASSERT_EQ(::read(portsPipe[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    ports.push_back(port);
  }
  ::close(portsPipe[0]);
  ::close(holdPipe[1]);
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const std::set<int> distinct(ports.begin(), ports.end());
  EXPECT_EQ(distinct.size(), ports.size()) << "a port was picked twice";
  EXPECT_GE(*distinct.begin(), 20000);
  EXPECT_LE(*distinct.rbegin(), 31999);
}

}  // namespace
}  // namespace vorn_freePort_test
