#include "wyv/rr/byteBuffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace juv::wyv::rr {

namespace {

std::size_t PageRounded(std::size_t bytes) {
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page * page;
}

// A mapping grown or shrunk, moved where the kernel finds room (MAP_FAILED when it cannot be had).
// ThreadSanitizer does not follow mremap: the new addresses would keep what it last saw there
// (another thread's stack, say), and reading the bytes moved there would be reported as a race with
// that thread. Built with it, the mapping is made anew, which it follows, the bytes copied and the
// old one unmapped; counted as mremap's, which moves no byte.
void* Remapped(void* data, std::size_t size, std::size_t mapped) {
#if defined(__SANITIZE_THREAD__)
  void* region = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (region == MAP_FAILED) return MAP_FAILED;
  std::memcpy(region, data, std::min(size, mapped));
  ::munmap(data, size);
  return region;
#else
  return ::mremap(data, size, mapped, MREMAP_MAYMOVE);
#endif
}

}  // namespace

ByteBuffer::~ByteBuffer() { Release(); }

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : m_data(std::exchange(other.m_data, nullptr)), m_begin(std::exchange(other.m_begin, 0)),
      m_end(std::exchange(other.m_end, 0)), m_capacity(std::exchange(other.m_capacity, 0)),
      m_mapped(std::exchange(other.m_mapped, false)), m_moved(std::exchange(other.m_moved, 0)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  if (this != &other) {
    Release();
    m_data = std::exchange(other.m_data, nullptr);
    m_begin = std::exchange(other.m_begin, 0);
    m_end = std::exchange(other.m_end, 0);
    m_capacity = std::exchange(other.m_capacity, 0);
    m_mapped = std::exchange(other.m_mapped, false);
    m_moved = std::exchange(other.m_moved, 0);
  }
  return *this;
}

void ByteBuffer::Append(std::string_view bytes) {
  if (bytes.empty()) return;
  Reserve(Size() + bytes.size());
  std::memcpy(m_data + m_end, bytes.data(), bytes.size());
  m_end += bytes.size();
}

void ByteBuffer::Consume(std::size_t n) noexcept {
  m_begin += std::min(n, Size());
  if (Empty()) {
    Clear();
    return;
  }
  if (m_begin >= Size()) Compact();
  if (!m_mapped) return;
  // A mapping that holds little again gives its pages back: the rest goes to the heap, or to a
  // mapping of twice its size once it holds less than a quarter of its own.
  try {
    if (Size() < kHeapBytes / 4) {
      Reallocate(std::max(kKeptBytes, Size()));
    } else if (Size() < m_capacity / 4) {
      Reallocate(2 * Size());
    }
  } catch (const std::bad_alloc&) {
    // Kept as it is: the bytes are all there, in the larger buffer, and go back at the next shrink.
  }
}

void ByteBuffer::Clear() noexcept {
  m_begin = m_end = 0;
  if (m_mapped || m_capacity > kKeptBytes) Release();
}

void ByteBuffer::Release() noexcept {
  if (m_data != nullptr) {
    if (m_mapped) {
      ::munmap(m_data, m_capacity);
    } else {
      std::free(m_data);
    }
  }
  m_data = nullptr;
  m_begin = m_end = m_capacity = 0;
  m_mapped = false;
}

void ByteBuffer::Compact() noexcept {
  if (m_begin == 0) return;
  std::memmove(m_data, m_data + m_begin, Size());
  m_moved += Size();
  m_end -= m_begin;
  m_begin = 0;
}

void ByteBuffer::Reserve(std::size_t bytes) {
  if (m_begin + bytes <= m_capacity) return;
  if (bytes <= m_capacity && m_begin >= Size()) {
    Compact();  // moves no more than was dropped
    return;
  }
  if (m_mapped && m_begin < Size()) {
    // Fewer bytes were dropped than are left: moving the rest to the front now would move it again
    // each time a queue read as it is written grows past its room. The mapping grows instead, the
    // dropped bytes' room kept (mremap moves no byte), by an eighth, though not beyond twice what it
    // will hold; the rest moves once as many bytes were dropped as are left.
    const std::size_t needed = m_begin + bytes;
    const std::size_t mapped = PageRounded(std::min(needed + bytes / 8, std::max(needed, 2 * bytes)));
    void* grown = Remapped(m_data, m_capacity, mapped);
    if (grown == MAP_FAILED) throw std::bad_alloc();
    m_data = static_cast<char*>(grown);
    m_capacity = mapped;
    return;
  }
  // A heap block doubles; a mapping grows by an eighth (its pages are resident once touched, and all
  // of them at once in a process whose memory is locked), mremap moving no byte.
  Reallocate(m_mapped || bytes > kHeapBytes ? bytes + bytes / 8 : std::max({bytes, m_capacity * 2, std::size_t{256}}));
}

void ByteBuffer::Reallocate(std::size_t capacity) {
  Compact();
  const std::size_t size = Size();
  if (capacity <= kHeapBytes) {
    if (!m_mapped) {
      const auto was = reinterpret_cast<std::uintptr_t>(m_data);
      void* grown = std::realloc(m_data, capacity);
      if (grown == nullptr) throw std::bad_alloc();
      if (reinterpret_cast<std::uintptr_t>(grown) != was) m_moved += size;  // copied to another block
      m_data = static_cast<char*>(grown);
      m_capacity = capacity;
      return;
    }
    auto* heap = static_cast<char*>(std::malloc(capacity));
    if (heap == nullptr) throw std::bad_alloc();
    std::memcpy(heap, m_data, size);
    m_moved += size;
    ::munmap(m_data, m_capacity);
    m_data = heap;
    m_capacity = capacity;
    m_mapped = false;
    return;
  }
  const std::size_t mapped = PageRounded(std::max(capacity, kHeapBytes + 1));
  if (m_mapped) {
    void* moved = Remapped(m_data, m_capacity, mapped);
    if (moved == MAP_FAILED) throw std::bad_alloc();
    m_data = static_cast<char*>(moved);
    m_capacity = mapped;
    return;
  }
  void* region = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (region == MAP_FAILED) throw std::bad_alloc();
  if (size > 0) std::memcpy(region, m_data, size);
  m_moved += size;
  std::free(m_data);
  m_data = static_cast<char*>(region);
  m_capacity = mapped;
  m_mapped = true;
}

}  // namespace juv::wyv::rr
