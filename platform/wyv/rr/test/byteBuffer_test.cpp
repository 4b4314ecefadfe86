#include "wyv/rr/byteBuffer.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace vorn_byteBuffer_test {
namespace {

using juv::wyv::rr::ByteBuffer;

// The bytes come out as they went in, in order, whatever the buffer's storage on the way: the heap
// below its bound, a mapping of its own above, the heap again once little is left.
TEST(ByteBuffer, KeepsItsBytesInOrderFromTheHeapToAMappingAndBack) {
  struct Step {
    const char* what;
    std::size_t append;   // bytes appended (the next of a running pattern)
    std::size_t consume;  // then dropped from the front
    bool mapped;          // where they are then
  };
  const Step steps[] = {
      {"a few bytes", 100, 0, false},
      {"up to the heap's bound", ByteBuffer::kHeapBytes - 100, 0, false},
      {"beyond it", 1, 0, true},
      {"a large reply", 1 << 20, 0, true},
      {"most of it read", 0, (1 << 20) + ByteBuffer::kHeapBytes - 1000, false},
      {"more, read as it comes", 200000, 150000, true},
      {"all read", 0, std::size_t{1} << 30, false},
  };
  ByteBuffer buffer;
  std::string expected;
  std::size_t next = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    std::string piece;
    for (std::size_t i = 0; i < step.append; ++i) piece += static_cast<char>('a' + (next++ % 23));
    buffer.Append(piece);
    expected += piece;
    buffer.Consume(step.consume);
    expected.erase(0, step.consume);
    ASSERT_EQ(buffer.Size(), expected.size());
    ASSERT_TRUE(buffer.View() == expected);
    EXPECT_EQ(buffer.Mapped(), step.mapped);
    EXPECT_LE(buffer.Capacity(), std::max<std::size_t>(2 * expected.size() + 4096, ByteBuffer::kHeapBytes));
  }
  EXPECT_TRUE(buffer.Empty());
  EXPECT_LE(buffer.Capacity(), ByteBuffer::kKeptBytes) << "an empty buffer gave back its room";
  buffer.Release();
  EXPECT_EQ(buffer.Capacity(), 0u);
}

// A queue that is read as it is written (a reply read a little at a time while the next are
// appended) neither grows without bound nor moves its bytes over and over: a byte is moved (to the
// front, or copied to another block) at most once. On the heap, and in a mapping that holds a large
// reply.
TEST(ByteBuffer, AQueueReadAsItIsWrittenStaysWithinTwiceWhatItHolds) {
  struct Case {
    const char* what;
    std::size_t first;  // appended before the rounds
    std::size_t piece;  // appended in each round
    std::size_t read;   // consumed in each round but every third, which consumes the rest of three pieces
    bool mapped;        // where the bytes are at the end
  };
  const Case cases[] = {
      {"on the heap", 0, 300, 350, false},
      {"in a mapping", 400000, 3000, 3500, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ByteBuffer buffer;
    std::string expected;
    std::size_t appended = 0;
    auto append = [&](const std::string& piece) {
      buffer.Append(piece);
      expected += piece;
      appended += piece.size();
    };
    auto consume = [&](std::size_t n) {
      n = std::min(n, buffer.Size());
      buffer.Consume(n);
      expected.erase(0, n);
    };
    append(std::string(c.first, 'f'));
    for (int round = 0; round < 2000; ++round) {
      append(std::string(c.piece, static_cast<char>('a' + round % 26)));
      consume(round % 3 == 0 ? 3 * c.piece - 2 * c.read : c.read);
      ASSERT_TRUE(buffer.View() == expected) << "round " << round;
      // Twice the most it held in the round (the room of the bytes dropped is kept until as many were
      // dropped as are left), and a page.
      ASSERT_LE(buffer.Capacity(), std::max<std::size_t>(2 * (expected.size() + c.read) + 4096, ByteBuffer::kHeapBytes))
          << "round " << round;
    }
    EXPECT_EQ(buffer.Mapped(), c.mapped);
    EXPECT_LE(buffer.MovedBytes(), appended) << "the bytes were moved over and over";
    ByteBuffer moved = std::move(buffer);
    EXPECT_TRUE(moved.View() == expected);
    EXPECT_TRUE(buffer.Empty());  // NOLINT(bugprone-use-after-move): a moved-from buffer is empty
  }
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The process's data in bytes (VmData of /proc/self/status); the test below uses it only where the
// data limit holds.
std::size_t DataBytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmData:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}
#endif

// A shrink that cannot be had keeps the larger buffer: Consume neither throws nor loses a byte when
// the allocator has nothing left (in a child process whose data limit leaves it nothing), so the
// owner's count of what it holds stays true.
TEST(ByteBuffer, ConsumeKeepsItsBytesWhenAShrinkCannotBeHad) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators keep their own memory beside the data limit";
#else
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ByteBuffer buffer;
    buffer.Append(std::string(200000, 'x') + "the tail");
    if (!buffer.Mapped()) ::_exit(4);
    std::vector<void*> held;
    held.reserve(1 << 20);
    const rlimit limit{DataBytes() + 4096, RLIM_INFINITY};
    if (::setrlimit(RLIMIT_DATA, &limit) != 0) ::_exit(5);
    // The allocator's every block taken: a block of the heap's size cannot be had.
    for (std::size_t size : {std::size_t{4096}, std::size_t{64}}) {
      while (held.size() < held.capacity()) {
        void* p = std::malloc(size);
        if (p == nullptr) break;
        held.push_back(p);
      }
    }
    if (std::malloc(ByteBuffer::kKeptBytes) != nullptr) ::_exit(6);
    try {
      buffer.Consume(200000);  // 8 bytes left: back to the heap, which has nothing
    } catch (...) {
      ::_exit(2);
    }
    ::_exit(buffer.View() == "the tail" ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended with signal " << WTERMSIG(status);
  switch (const int code = WEXITSTATUS(status)) {
    case 0:
      break;
    case 2:
      ADD_FAILURE() << "Consume threw when its shrink could not be had";
      break;
    case 3:
      ADD_FAILURE() << "Consume lost bytes when its shrink could not be had";
      break;
    default:
      ADD_FAILURE() << "the child could not make the allocator run dry (exit code " << code << ")";
  }
#endif
}

}  // namespace
}  // namespace vorn_byteBuffer_test
