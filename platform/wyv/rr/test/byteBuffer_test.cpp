#include "wyv/rr/byteBuffer.hpp"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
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

// A buffer moved into one that holds a mapping: the mapping it held goes back to the system (its
// pages are no longer mapped), and it takes the other's bytes and storage as they are, the other
// left empty; moved into itself, it keeps its bytes. It goes on appending and consuming on what it
// took, and gives it back when it goes.
TEST(ByteBuffer, MovedIntoAMappedBufferGivesItsMappingBackAndTakesTheOthersStorage) {
  const std::string large(3 * ByteBuffer::kHeapBytes, 'l');
  struct Case {
    const char* what;
    std::size_t from;  // the bytes of the buffer moved from
    bool mapped;       // where they are
  };
  const Case cases[] = {
      {"a mapped buffer", 2 * ByteBuffer::kHeapBytes, true},
      {"a buffer on the heap", 1000, false},
      {"an empty buffer", 0, false},
  };
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // Whether the page that holds `at` is mapped (mincore fails with ENOMEM on an unmapped one).
  auto mapped = [&](const char* at) {
    unsigned char resident = 0;
    void* start = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(at) / page * page);
    return ::mincore(start, page, &resident) == 0;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ByteBuffer into;
    into.Append(large);
    ASSERT_TRUE(into.Mapped());
    const char* held = into.View().data();
    ByteBuffer from;
    std::string expected(c.from, 'f');
    for (std::size_t i = 0; i < c.from; ++i) expected[i] = static_cast<char>('a' + i % 23);
    from.Append(expected);
    ASSERT_EQ(from.Mapped(), c.mapped);
    const char* taken = from.View().data();
    const std::size_t capacity = from.Capacity();
    into = std::move(from);
    EXPECT_FALSE(mapped(held)) << "the mapping the buffer held was not given back";
    EXPECT_TRUE(into.View() == expected);
    EXPECT_EQ(into.Mapped(), c.mapped);
    EXPECT_EQ(into.Capacity(), capacity);
    if (c.from > 0) {
      EXPECT_EQ(into.View().data(), taken) << "the bytes were copied, not taken";
    }
    EXPECT_TRUE(from.Empty());  // NOLINT(bugprone-use-after-move): a moved-from buffer is empty
    EXPECT_EQ(from.Capacity(), 0u);
    EXPECT_FALSE(from.Mapped());
    // On with what it took: into a mapping and back.
    into.Append(large);
    expected += large;
    EXPECT_TRUE(into.Mapped());
    into.Consume(large.size());
    expected.erase(0, large.size());
    EXPECT_TRUE(into.View() == expected);
  }
  ByteBuffer self;
  self.Append(large);
  ByteBuffer& same = self;
  self = std::move(same);
  EXPECT_TRUE(self.Mapped());
  EXPECT_TRUE(self.View() == large) << "a buffer moved into itself lost its bytes";
}

}  // namespace
}  // namespace vorn_byteBuffer_test
