// The bytes a request/reply server holds for one connection (what it sent and was not taken yet, what
// is queued for it), in a buffer that gives its memory back to the system once it is no longer
// needed, also in a process whose memory is locked.
//
// The bytes live in a heap block while the block is at most kHeapBytes; the block doubles as it
// grows, so the bytes move to a mapping of their own once the block would pass kHeapBytes (at about
// 11 KB for a buffer whose block began at 5.5 KB, at 16 KiB at the latest). The mapping grows with
// mremap by an eighth at a time, shrunk to twice what it holds once that is less than a quarter
// of it, and unmapped once the bytes fall below a quarter of kHeapBytes again: the pages of a
// mapping go back to the system when it is unmapped, where freed heap pages of a process under
// mlockall stay resident (the allocator cannot give back locked pages), so that a burst of many
// connections' large buffers leaves nothing behind. Consume drops bytes from the front; the rest is
// moved to the front only once the bytes dropped are at least as many as those left, so each byte
// is moved at most once. An empty buffer keeps at most kKeptBytes.
//
// Threads: one buffer belongs to one thread at a time (its owner's lock).
// Failure: Append throws std::bad_alloc when memory cannot be had, the buffer unchanged; Consume never
// throws.
#pragma once

#include <cstddef>
#include <string_view>

namespace juv::wyv::rr {

class ByteBuffer {
 public:
  static constexpr std::size_t kHeapBytes = 16 * 1024;
  static constexpr std::size_t kKeptBytes = 4 * 1024;

  ByteBuffer() = default;
  ~ByteBuffer();
  ByteBuffer(ByteBuffer&& other) noexcept;
  ByteBuffer& operator=(ByteBuffer&& other) noexcept;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;

  std::size_t Size() const noexcept { return m_end - m_begin; }
  bool Empty() const noexcept { return m_end == m_begin; }
  std::string_view View() const noexcept { return {m_data + m_begin, m_end - m_begin}; }
  // Bytes allocated now (on the heap or mapped).
  std::size_t Capacity() const noexcept { return m_capacity; }
  // Bytes moved so far: to the front, or copied into another block (mremap moves no byte).
  std::size_t MovedBytes() const noexcept { return m_moved; }
  bool Mapped() const noexcept { return m_mapped; }

  void Append(std::string_view bytes);
  // Drops the first n bytes (at most Size()). Giving memory back is best effort: a shrink that cannot
  // be had (the allocator or mremap fails) keeps the larger buffer, whose bytes stay as they are.
  void Consume(std::size_t n) noexcept;
  // Drops every byte and gives back all memory but kKeptBytes.
  void Clear() noexcept;
  // Drops every byte and gives back all memory.
  void Release() noexcept;

 private:
  void Reserve(std::size_t bytes);
  void Reallocate(std::size_t capacity);
  void Compact() noexcept;

  char* m_data = nullptr;
  std::size_t m_begin = 0;
  std::size_t m_end = 0;
  std::size_t m_capacity = 0;
  bool m_mapped = false;  // m_data is a mapping of m_capacity bytes, else a heap block (or none)
  std::size_t m_moved = 0;
};

}  // namespace juv::wyv::rr
