/*
 * Lends packet handles from a fixed array of slots, using a stack of free slot numbers. Acquire
 * pops a number and fills that slot, and Release pushes it back, so neither allocates after
 * construction.
 */
#include "fenwa/packet.hpp"

#include <algorithm>

namespace fenwa::v1 {

PacketPool::PacketPool(std::size_t capacity, std::pmr::memory_resource* mr)
    : m_slots(capacity, mr != nullptr ? mr : std::pmr::get_default_resource()),
      m_free(mr != nullptr ? mr : std::pmr::get_default_resource()) {
  m_free.reserve(capacity);
  // Pushed from the highest down, so the first Acquire pops slot 0.
  for (std::size_t i = capacity; i-- > 0;) {
    m_slots[i].m_slot = static_cast<std::uint32_t>(i);
    m_free.push_back(static_cast<std::uint32_t>(i));
  }
}

PacketPtr PacketPool::Acquire(std::span<const std::byte> header, std::uint64_t size) noexcept {
  if (m_free.empty()) return PacketPtr(nullptr, PacketDeleter{this});
  Packet& p = m_slots[m_free.back()];
  m_free.pop_back();
  const std::size_t n = std::min(header.size(), p.m_header.size());
  std::copy_n(header.data(), n, p.m_header.data());
  // Slots are used again: the bytes after a short header are zeroed so that none of the previous
  // packet's remain.
  std::fill(p.m_header.begin() + static_cast<std::ptrdiff_t>(n), p.m_header.end(), std::byte{0});
  p.m_headerSize = static_cast<std::uint8_t>(n);
  p.m_size = size;
  return PacketPtr(&p, PacketDeleter{this});
}

void PacketPool::Release(Packet* p) noexcept {
  if (p < m_slots.data() || p >= m_slots.data() + m_slots.size()) return;  // not ours
  if (m_free.size() >= m_slots.size()) return;                              // released twice
  m_free.push_back(p->m_slot);  // capacity reserved: never reallocates
}

}  // namespace fenwa::v1
