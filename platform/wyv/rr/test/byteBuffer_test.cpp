#include "wyv/rr/byteBuffer.hpp"

#include <gtest/gtest.h>

#include <string>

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
// appended) neither grows without bound nor moves its bytes over and over.
TEST(ByteBuffer, AQueueReadAsItIsWrittenStaysWithinTwiceWhatItHolds) {
  ByteBuffer buffer;
  std::string expected;
  for (int round = 0; round < 2000; ++round) {
    const std::string piece(300, static_cast<char>('a' + round % 26));
    buffer.Append(piece);
    expected += piece;
    const std::size_t read = round % 3 == 0 ? 200 : 350;
    buffer.Consume(read);
    expected.erase(0, std::min(read, expected.size()));
    ASSERT_TRUE(buffer.View() == expected) << "round " << round;
    ASSERT_LE(buffer.Capacity(), std::max<std::size_t>(2 * expected.size() + 4096, ByteBuffer::kHeapBytes));
  }
  ByteBuffer moved = std::move(buffer);
  EXPECT_TRUE(moved.View() == expected);
  EXPECT_TRUE(buffer.Empty());  // NOLINT(bugprone-use-after-move): a moved-from buffer is empty
}

}  // namespace
}  // namespace vorn_byteBuffer_test
