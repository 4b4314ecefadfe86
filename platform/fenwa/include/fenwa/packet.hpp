// Received packet handles: the headers of one quilp frame (and its brox header, for brox packets),
// as they arrived, with typed accessors. A quilp sample is handed out as the handle of its first
// frame; a brox sample as its leader and trailer.
//
// Handles come from a receiver's fixed pool (PacketPool) and go back to it through PacketDeleter when
// the owning PacketPtr is reset or destroyed; a receiver whose pool is empty refuses to receive
// (RxErrc::kNoPacketBuffer) rather than allocate. Every handle must be released before its receiver
// is destroyed.
// Threads: a pool, its receiver and the handles belong to one thread.
#pragma once

#include "fenwa/wire.hpp"
#include "hirlo/hirlo.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <span>
#include <vector>

namespace fenwa::v1 {

class Packet {
 public:
  static constexpr std::size_t kHeaderCapacity = wire::kQuilpHeaderSize + wire::kBroxHeaderSize;

  // The header bytes as received: the 40-byte quilp header, followed for brox packets by the 12-byte
  // brox header. Byte 16 holds the big-endian sample id, byte 20 the transport time point.
  std::span<const std::byte> Header() const noexcept { return {m_header.data(), m_headerSize}; }

  // quilp header
  std::uint32_t SampleId() const noexcept { return wire::LoadBe32(&m_header[wire::kOffSampleId]); }
  hirlo::detail::TransportTimepoint Timestamp() const noexcept {
    return hirlo::detail::TransportTimepoint::FromBytes(&m_header[wire::kOffTime]);
  }
  std::int32_t TopicId() const noexcept {
    return static_cast<std::int32_t>(wire::LoadBe32(&m_header[wire::kOffTopic]));
  }
  std::uint16_t ComponentId() const noexcept { return wire::LoadBe16(&m_header[wire::kOffComponent]); }
  std::uint16_t UserValue() const noexcept { return wire::LoadBe16(&m_header[wire::kOffUserValue]); }
  std::uint16_t FrameIndex() const noexcept { return wire::LoadBe16(&m_header[wire::kOffFrameIndex]); }
  std::uint16_t FrameCount() const noexcept { return wire::LoadBe16(&m_header[wire::kOffFrameCount]); }

  // A quilp sample: its bytes. A brox packet: the bytes it placed in the caller's buffers (extended
  // information of a leader or trailer, data of a payload packet).
  std::uint64_t Size() const noexcept { return m_size; }

  // brox header (meaningful only when IsBrox())
  bool IsBrox() const noexcept { return m_headerSize == kHeaderCapacity; }
  std::uint8_t Kind() const noexcept { return Brox(0); }
  bool IsLeader() const noexcept { return IsBrox() && Kind() == wire::kBroxLeader; }
  bool IsPayload() const noexcept { return IsBrox() && Kind() == wire::kBroxPayload; }
  bool IsTrailer() const noexcept { return IsBrox() && Kind() == wire::kBroxTrailer; }
  // Leader and trailer: 0 is a good sample.
  std::uint8_t Status() const noexcept { return IsPayload() ? 0 : Brox(1); }
  std::uint8_t Flags() const noexcept { return Brox(2); }
  // Leader and payload packets.
  std::uint8_t DataUnitSize() const noexcept { return IsTrailer() ? 0 : Brox(3); }
  // Leader and trailer: the sample's data size in data units.
  std::uint32_t DataSize() const noexcept { return IsPayload() ? 0 : wire::LoadBe32(&m_header[kBrox + 4]); }
  // Leader: the packets of the sample, leader and trailer included.
  std::uint16_t PacketCount() const noexcept { return IsLeader() ? wire::LoadBe16(&m_header[kBrox + 8]) : 0; }
  // Payload packets: the first data unit carried, counted from 1, and the number carried.
  std::uint32_t DataOffset() const noexcept { return IsPayload() ? wire::LoadBe32(&m_header[kBrox + 4]) : 0; }
  std::uint32_t DataUnits() const noexcept { return IsPayload() ? wire::LoadBe32(&m_header[kBrox + 8]) : 0; }
  // Leader and trailer.
  std::uint8_t ExtendedInfoSize() const noexcept {
    return IsLeader() ? Brox(10) : IsTrailer() ? Brox(3) : 0;
  }

 private:
  friend class PacketPool;
  static constexpr std::size_t kBrox = wire::kQuilpHeaderSize;
  std::uint8_t Brox(std::size_t i) const noexcept {
    return IsBrox() ? std::to_integer<std::uint8_t>(m_header[kBrox + i]) : 0;
  }

  std::array<std::byte, kHeaderCapacity> m_header{};
  std::uint8_t m_headerSize = 0;
  std::uint64_t m_size = 0;
  std::uint32_t m_slot = 0;
};

// A sample's identity on the wire: its id and its time stamp (a sender may repeat an id).
struct SampleKey {
  std::uint32_t id = 0;
  hirlo::detail::TransportTimepoint time;
  friend bool operator==(const SampleKey&, const SampleKey&) = default;
};

// What every packet of one sample carries in its quilp header: a packet that differs in any of these
// belongs to another sample.
struct SampleIdentity {
  SampleKey key;
  std::int32_t topic = 0;
  std::uint16_t frameCount = 0;
  static SampleIdentity Of(const wire::QuilpHeader& h) noexcept {
    return SampleIdentity{SampleKey{h.sample_id, h.time}, h.topic_id, h.frame_count};
  }
  friend bool operator==(const SampleIdentity&, const SampleIdentity&) = default;
};

// The last few samples a receiver handed out or dropped, so that their late or repeated frames are
// recognised and ignored instead of starting a sample of their own.
class RecentSamples {
 public:
  void Add(const SampleKey& k) noexcept {
    m_keys[m_next] = k;
    m_next = (m_next + 1) % m_keys.size();
    if (m_size < m_keys.size()) ++m_size;
  }
  bool Contains(const SampleKey& k) const noexcept {
    for (std::size_t i = 0; i < m_size; ++i) {
      if (m_keys[i] == k) return true;
    }
    return false;
  }

 private:
  std::array<SampleKey, 8> m_keys{};
  std::size_t m_next = 0;
  std::size_t m_size = 0;
};

class PacketPool;

struct PacketDeleter {
  PacketPool* pool = nullptr;
  void operator()(Packet* p) const noexcept;
};

using PacketPtr = std::unique_ptr<Packet, PacketDeleter>;

// A fixed set of packet handles, allocated once from a memory resource.
class PacketPool {
 public:
  PacketPool(std::size_t capacity, std::pmr::memory_resource* mr);
  PacketPool(const PacketPool&) = delete;
  PacketPool& operator=(const PacketPool&) = delete;

  std::size_t Capacity() const noexcept { return m_slots.size(); }
  std::size_t Available() const noexcept { return m_free.size(); }

  // A handle filled with the header bytes and size, or an empty pointer when none is free.
  PacketPtr Acquire(std::span<const std::byte> header, std::uint64_t size) noexcept;
  void Release(Packet* p) noexcept;

 private:
  std::pmr::vector<Packet> m_slots;
  std::pmr::vector<std::uint32_t> m_free;
};

inline void PacketDeleter::operator()(Packet* p) const noexcept {
  if (pool != nullptr && p != nullptr) pool->Release(p);
}

}  // namespace fenwa::v1
