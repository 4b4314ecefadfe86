// The samples a receiver assembles at once (a building block of the quilp and brox receivers).
//
// A receiver keeps a few samples in progress, each keyed by what every packet of a sample carries in
// its quilp header (SampleIdentity: sample id, time stamp, topic and frame count), so that a packet
// of another sample (another sender's leader, a sample whose tail was lost) starts a sample of its
// own instead of ending the one in progress: whichever completes first is handed out.
//
// The samples' data go into payload stores: store 0 is the caller's buffer of the receive call, the
// others are spare buffers that the table owns (allocated once, never per sample). A sample is given
// a store once it has data to place; one that holds none (a lone leader) costs only its slot. When
// every slot is taken, a sample with the fewest packets gives way (the one whose last packet is the
// oldest among them), and when every store is taken, the holder whose last packet is the oldest: a
// sample being received keeps its place against a sender of stray packets, however many come, and
// whether they come before, between or after its packets.
//
// Threads: used by its receiver's thread only. Hot path: nothing is allocated after construction
// (EnsureSpareBytes allocates only when asked for more than it holds).
#pragma once

#include "fenwa/packet.hpp"
#include "fenwa/wire.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <span>
#include <vector>

namespace fenwa::v1 {

// What every packet of one sample carries in its quilp header.
struct SampleIdentity {
  SampleKey key;
  std::int32_t topic = 0;
  std::uint16_t frameCount = 0;
  static SampleIdentity Of(const wire::QuilpHeader& h) noexcept {
    return SampleIdentity{SampleKey{h.sample_id, h.time}, h.topic_id, h.frame_count};
  }
  friend bool operator==(const SampleIdentity&, const SampleIdentity&) = default;
};

class SampleTable {
 public:
  static constexpr std::size_t kNoStore = static_cast<std::size_t>(-1);
  static constexpr std::size_t kMaxExtendedInfo = 255;

  struct Slot {
    bool active = false;
    SampleIdentity id;
    std::uint64_t serial = 0;   // the order the samples began in (from 1)
    std::uint64_t touched = 0;  // the turn of its last packet
    std::uint16_t received = 0;
    std::size_t store = kNoStore;
    bool hasData = false;  // has placed data in its store
    std::size_t index = 0;  // its place in the table (its frames' bookkeeping)
    // quilp: the first frame's header; brox: the leader's and the trailer's headers and extended
    // information, and what the leader says of the sample's data.
    std::array<std::byte, Packet::kHeaderCapacity> firstHeader{}, lastHeader{};
    std::array<std::byte, kMaxExtendedInfo> leaderExt{}, trailerExt{};
    bool haveLeader = false, haveTrailer = false;
    std::uint8_t unitSize = 0;
    std::uint64_t dataBytes = 0;    // the leader's data size in bytes
    std::uint64_t perPacket = 0;    // data units of each payload packet but the last
    std::uint16_t nextIndex = 1;    // the frame after the last payload packet placed
  };

  // `slots` samples at once (at least 1), of at most `frames` frames each; `spares` spare stores of
  // `spareBytes` each (0: none until EnsureSpareBytes).
  SampleTable(std::size_t slots, std::size_t frames, std::size_t spares, std::size_t spareBytes,
              std::pmr::memory_resource* mr)
      : m_frames(frames),
        m_slots(std::max<std::size_t>(slots, 1)),
        m_seen(mr),
        m_offsets(mr),
        m_lengths(mr),
        m_spares(mr),
        m_holders(spares + 1, kNoHolder),
        m_spareCount(spares) {
    for (std::size_t i = 0; i < m_slots.size(); ++i) m_slots[i].index = i;
    m_seen.resize(m_slots.size() * frames);
    m_offsets.resize(m_slots.size() * frames);
    m_lengths.resize(m_slots.size() * frames);
    EnsureSpareBytes(spareBytes, [](Slot&) {});
  }
  SampleTable(const SampleTable&) = delete;
  SampleTable& operator=(const SampleTable&) = delete;

  std::size_t Capacity() const noexcept { return m_slots.size(); }
  std::size_t Stores() const noexcept { return m_holders.size(); }

  // Spare stores of at least `bytes` each; allocates when they are smaller (the first receive of a
  // table built without a size). A sample with data in a spare then is given up (`drop`).
  template <class Drop>
  void EnsureSpareBytes(std::size_t bytes, Drop&& drop) {
    if (m_spareCount == 0 || bytes <= m_spareBytes) return;
    for (std::size_t k = 1; k < m_holders.size(); ++k) {
      if (m_holders[k] == kNoHolder) continue;
      Slot& h = m_slots[m_holders[k]];
      if (h.hasData) {
        drop(h);
      } else {
        Release(h);
      }
    }
    m_spares.assign(m_spareCount * bytes, std::byte{0});
    m_spareBytes = bytes;
  }
  // Spare store s (1 .. Stores() - 1).
  std::span<std::byte> Spare(std::size_t s) noexcept { return {m_spares.data() + (s - 1) * m_spareBytes, m_spareBytes}; }

  Slot* Find(const SampleIdentity& id) noexcept {
    if (Slot& last = m_slots[m_last]; last.active && last.id == id) return &last;  // the usual case
    for (Slot& s : m_slots) {
      if (s.active && s.id == id) return &s;
    }
    return nullptr;
  }
  Slot* BySerial(std::uint64_t serial) noexcept {
    for (Slot& s : m_slots) {
      if (s.active && s.serial == serial) return &s;
    }
    return nullptr;
  }
  std::span<Slot> Slots() noexcept { return m_slots; }

  // A slot for a new sample. When all are taken, one of the samples with the fewest packets (a lone
  // leader before a sample whose packets are coming in) is given up, the one whose last packet is the
  // oldest: `drop(slot)` is called for it (it must End it).
  template <class Drop>
  Slot& Begin(const SampleIdentity& id, Drop&& drop) noexcept {
    Slot* free = nullptr;
    for (Slot& s : m_slots) {
      if (!s.active) {
        free = &s;
        break;
      }
    }
    if (free == nullptr) {
      free = &m_slots[0];
      for (Slot& s : m_slots) {
        if (s.received < free->received || (s.received == free->received && s.touched < free->touched)) free = &s;
      }
      drop(*free);
    }
    Slot& s = *free;
    const std::size_t index = s.index;
    s = Slot{};
    s.index = index;
    s.active = true;
    s.id = id;
    s.serial = ++m_serial;
    s.touched = ++m_turn;
    std::fill_n(Seen(s).begin(), std::min<std::size_t>(id.frameCount, m_frames), std::uint8_t{0});
    return s;
  }

  void Touch(Slot& s) noexcept {
    s.touched = ++m_turn;
    m_last = s.index;
  }

  // Ends the sample of the slot (handed out or given up); its store becomes free.
  void End(Slot& s) noexcept {
    Release(s);
    s.active = false;
  }

  // Store 0, the caller's buffer, for a sample whose data are about to come (its leader is in), when
  // no sample holds it or its holder placed nothing there yet.
  bool TakeCallerStoreIfFree(Slot& s) noexcept {
    if (s.store != kNoStore) return true;
    if (!Yields(0)) return false;
    Take(s, 0);
    return true;
  }

  // A store for the slot's data: the caller's buffer when no sample holds it or its holder placed
  // nothing there yet (so that a frame lands where it is handed out), else a free spare, else a
  // spare whose holder placed nothing yet, else the store of the sample whose last packet is the
  // oldest, which is given up (`drop`, which must End it). The slot's store; kNoStore only when there
  // is none.
  template <class Drop>
  std::size_t GiveStore(Slot& s, Drop&& drop) noexcept {
    if (s.store != kNoStore) return s.store;
    if (Yields(0)) return Take(s, 0);
    for (std::size_t k = 1; k < m_holders.size(); ++k) {
      if (Usable(k) && m_holders[k] == kNoHolder) return Hold(s, k);
    }
    for (std::size_t k = 1; k < m_holders.size(); ++k) {
      if (Usable(k) && Yields(k)) return Take(s, k);
    }
    Slot* oldest = nullptr;
    for (std::size_t k = 0; k < m_holders.size(); ++k) {
      if (!Usable(k)) continue;
      Slot& h = m_slots[m_holders[k]];
      if (&h != &s && (oldest == nullptr || h.touched < oldest->touched)) oldest = &h;
    }
    if (oldest == nullptr) return kNoStore;
    const std::size_t k = oldest->store;
    drop(*oldest);
    return Hold(s, k);
  }

  // The caller passed another buffer: a sample with data in the old one is given up (`drop`), one
  // that held it without data only loses it.
  template <class Drop>
  void CallerStoreChanged(Drop&& drop) noexcept {
    if (m_holders[0] == kNoHolder) return;
    Slot& h = m_slots[m_holders[0]];
    if (h.hasData) {
      drop(h);
    } else {
      Release(h);
    }
  }

  // The sample holding store k, if any.
  Slot* HolderOf(std::size_t k) noexcept { return m_holders[k] == kNoHolder ? nullptr : &m_slots[m_holders[k]]; }
  // The two samples trade stores (the caller moves their bytes).
  void TradeStores(Slot& a, Slot& b) noexcept {
    std::swap(a.store, b.store);
    if (a.store != kNoStore) m_holders[a.store] = a.index;
    if (b.store != kNoStore) m_holders[b.store] = b.index;
  }

  // Gives up (`drop`) every sample that began before this one.
  template <class Drop>
  void DropOlderThan(const Slot& s, Drop&& drop) noexcept {
    for (Slot& o : m_slots) {
      if (o.active && &o != &s && o.serial < s.serial) drop(o);
    }
  }

  std::span<std::uint8_t> Seen(const Slot& s) noexcept { return {m_seen.data() + s.index * m_frames, m_frames}; }
  std::span<std::uint32_t> Offsets(const Slot& s) noexcept { return {m_offsets.data() + s.index * m_frames, m_frames}; }
  std::span<std::uint32_t> Lengths(const Slot& s) noexcept { return {m_lengths.data() + s.index * m_frames, m_frames}; }

 private:
  static constexpr std::size_t kNoHolder = static_cast<std::size_t>(-1);
  bool Usable(std::size_t k) const noexcept { return k == 0 || m_spareBytes != 0; }
  // Store k is free, or held by a sample that placed nothing in it yet.
  bool Yields(std::size_t k) const noexcept {
    return Usable(k) && (m_holders[k] == kNoHolder || !m_slots[m_holders[k]].hasData);
  }
  // Store k for the slot, from whoever held it.
  std::size_t Take(Slot& s, std::size_t k) noexcept {
    if (m_holders[k] != kNoHolder) Release(m_slots[m_holders[k]]);
    return Hold(s, k);
  }
  std::size_t Hold(Slot& s, std::size_t k) noexcept {
    m_holders[k] = s.index;
    s.store = k;
    s.hasData = false;
    return k;
  }
  void Release(Slot& s) noexcept {
    if (s.store != kNoStore) m_holders[s.store] = kNoHolder;
    s.store = kNoStore;
    s.hasData = false;
  }

  std::size_t m_frames;
  std::vector<Slot> m_slots;
  std::pmr::vector<std::uint8_t> m_seen;
  std::pmr::vector<std::uint32_t> m_offsets;
  std::pmr::vector<std::uint32_t> m_lengths;
  std::pmr::vector<std::byte> m_spares;
  std::vector<std::size_t> m_holders;  // per store: the slot holding it
  std::size_t m_spareCount;
  std::size_t m_spareBytes = 0;
  std::uint64_t m_serial = 0;
  std::uint64_t m_turn = 0;
  std::size_t m_last = 0;  // the slot of the last packet
};

}  // namespace fenwa::v1
