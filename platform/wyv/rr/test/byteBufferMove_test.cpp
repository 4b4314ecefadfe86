// Moving a byte buffer: one moved into a buffer that holds a mapping gives that mapping back and
// takes the other's storage as it is.
#include "wyv/rr/byteBuffer.hpp"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace vorn_byteBufferMove_test {
namespace {

using juv::wyv::rr::ByteBuffer;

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
}  // namespace vorn_byteBufferMove_test
