// The samples a receiver assembles at once and the stores their data go into: the bookkeeping under
// SampleAssembly (sampleAssembly.hpp), internal to the library.
//
// Samples in progress are keyed by what every packet of a sample carries (SampleIdentity), so that a
// packet of another sample (another sender's, a sample whose tail was lost) starts a sample of its
// own instead of ending the one in progress.
//
// The stream. The table follows the sender that is sending whole samples: the last sample handed out
// sets the line (its topic, sample id and time stamp), and a sample that begins with the same topic,
// one of the next kStreamIds sample ids and a time stamp not before the line's continues the stream
// (whatever its frame count: a camera's window, and so its packets, may change from frame to
// frame). The stream follows its sender through lost packets too: the newest sample of the stream
// begun sets the front, and a sample that begins within kStreamIds ids after the front (a time stamp
// not before the front's) continues the stream as well. So a stretch of samples that each lose a
// packet keeps the stream (each is given up once a later sample of its sender is handed out, or after
// the give-up time) while the stream hands out a whole sample within every give-up time; only
// kStreamIds samples of which no packet came, in a row, lose it.
// The claim: the stream's samples outrank others only while the stream handed out a whole sample
// within the give-up time; a sample begun, or a packet that came, renews nothing. Once it handed out
// nothing for that long, no sample is of the stream (those in progress lose their rank) until a
// whole sample is handed out, which sets the line. So a sender whose samples never complete (leaders
// continuing ids of its own, after one whole sample of its own) loses the stream to one whose
// samples complete within the give-up time. The hand-out counts as made at the last clock reading
// before the next packet came (Stamp), so that a caller held up between two receive calls, or a
// stream that pauses, does not lose the claim: it ages from the first packet after the hand-out.
// A sample of the stream outranks every other: it is never evicted, and never loses its
// store, for a sample that does not continue the stream, however many come and whether they come
// before, between or after its packets. A sender that does not see the traffic
// guesses such a sample id once in 2^32 / kStreamIds tries; a sample so guessed moves the front, never
// the line, so the stream's own samples continue it still. A sample handed out that does not continue
// the stream sets the line only once the stream handed out nothing for the give-up time (its sender
// began its ids anew, or another sender took over); until a first sample is handed out no sample
// outranks another.
//
// Giving way. Of the samples that a sample outranks or equals, the one that gives way to it is one not
// of the stream first, among those the one with the fewest packets (a lone leader, or a stray packet,
// before a sample whose packets are coming in), among those the one whose last packet is the oldest.
//
// Places. When every slot is taken, a new sample takes the place of the one that gives way to it,
// which is given up; a new sample that finds none (every slot holds a sample of the stream, and it is
// none) is refused.
//
// Stores: store 0 is the caller's buffer of the receive call, the others are spare buffers that the
// table owns (allocated once, never per sample). A sample is given a store once it has data to place
// (a brox sample also once its leader is in, the caller's buffer when it can have it, so that its
// packets land where the sample is handed out): the caller's buffer when no sample holds it or its
// holder placed nothing yet and is outranked or equalled, else a free spare, else a spare whose
// holder placed nothing yet and is outranked or equalled, else the store of the holder that gives way
// to it, which is given up. A sample that finds none has no store.
//
// Time. A sample that got no packet for the give-up time is given up (GiveUpStale): a sample whose
// packets stopped, or one that only a stray packet began. Its last packet's time is the clock reading
// taken before the receive that follows it (Stamp), so that a receiver held up by its host never
// judges a sample older than it is.
//
// Threads: used by its receiver's thread only. Hot path: nothing is allocated after construction
// (EnsureSpareBytes allocates only when asked for more than it holds).
#pragma once

#include "fenwa/packet.hpp"
#include "fenwa/wire.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <span>
#include <vector>

namespace fenwa::v1::detail {

using SteadyTime = std::chrono::steady_clock::time_point;

inline constexpr std::size_t kNoStore = static_cast<std::size_t>(-1);
inline constexpr std::size_t kMaxExtendedInfo = 255;

struct SampleSlot {
  bool active = false;
  SampleIdentity id;
  bool stream = false;        // continues the stream: outranks every sample that does not
  std::uint64_t serial = 0;   // the order the samples began in (from 1)
  std::uint64_t touched = 0;  // the turn of its last packet
  SteadyTime lastAt{};        // a clock reading taken after its last packet came
  std::uint16_t received = 0;
  std::size_t store = kNoStore;
  bool hasData = false;   // has placed data in its store
  std::size_t index = 0;  // its place in the table (its frames' bookkeeping)
  // quilp: the first frame's header; brox: the leader's and the trailer's headers and extended
  // information, and what the leader says of the sample's data.
  std::array<std::byte, Packet::kHeaderCapacity> firstHeader{}, lastHeader{};
  std::array<std::byte, kMaxExtendedInfo> leaderExt{}, trailerExt{};
  bool haveLeader = false, haveTrailer = false;
  std::uint8_t unitSize = 0;
  std::uint64_t dataBytes = 0;  // the leader's data size in bytes
  std::uint64_t perPacket = 0;  // data units of each payload packet but the last
  std::uint16_t nextIndex = 1;  // the frame after the last payload packet placed
};

class SampleTable {
 public:
  // The sample ids after the stream's last one that continue it (frames lost in between included).
  static constexpr std::uint32_t kStreamIds = 256;

  struct Config {
    std::size_t slots = 1;       // samples at once (at least 1)
    std::size_t frames = 0;      // most frames a sample has
    std::size_t spares = 0;      // spare stores
    std::size_t spareBytes = 0;  // bytes of each; 0: none until EnsureSpareBytes
    std::chrono::nanoseconds giveUpAfter{std::chrono::seconds(1)};  // above 0
  };

  SampleTable(const Config& c, std::pmr::memory_resource* mr)
      : m_frames(c.frames),
        m_slots(std::max<std::size_t>(c.slots, 1)),
        m_seen(mr),
        m_offsets(mr),
        m_lengths(mr),
        m_spares(mr),
        m_holders(c.spares + 1, kNoHolder),
        m_spareCount(c.spares),
        m_giveUpAfter(c.giveUpAfter) {
    for (std::size_t i = 0; i < m_slots.size(); ++i) m_slots[i].index = i;
    m_seen.resize(m_slots.size() * m_frames);
    m_offsets.resize(m_slots.size() * m_frames);
    m_lengths.resize(m_slots.size() * m_frames);
    EnsureSpareBytes(c.spareBytes, [](SampleSlot&) {});
  }
  SampleTable(const SampleTable&) = delete;
  SampleTable& operator=(const SampleTable&) = delete;

  std::size_t Capacity() const noexcept { return m_slots.size(); }
  std::chrono::nanoseconds GiveUpAfter() const noexcept { return m_giveUpAfter; }
  std::size_t Stores() const noexcept { return m_holders.size(); }

  // Spare stores of at least `bytes` each; allocates when they are smaller (the first receive of a
  // table built without a size). A sample with data in a spare then is given up (`drop`).
  template <class Drop>
  void EnsureSpareBytes(std::size_t bytes, Drop&& drop) {
    if (m_spareCount == 0 || bytes <= m_spareBytes) return;
    for (std::size_t k = 1; k < m_holders.size(); ++k) {
      if (m_holders[k] == kNoHolder) continue;
      SampleSlot& h = m_slots[m_holders[k]];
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

  SampleSlot* Find(const SampleIdentity& id) noexcept {
    if (SampleSlot& last = m_slots[m_last]; last.active && last.id == id) return &last;  // the usual case
    for (SampleSlot& s : m_slots) {
      if (s.active && s.id == id) return &s;
    }
    return nullptr;
  }
  SampleSlot* BySerial(std::uint64_t serial) noexcept {
    for (SampleSlot& s : m_slots) {
      if (s.active && s.serial == serial) return &s;
    }
    return nullptr;
  }

  // Whether a sample that begins at `now` continues the stream (see above): the stream's claim holds
  // and it follows the line or the front.
  bool Continues(const SampleIdentity& id, SteadyTime now) const noexcept {
    if (!Claimed(now) || id.topic != m_line.topic) return false;
    return Follows(id, m_line.id, m_line.time) || Follows(id, m_front.id, m_front.time);
  }

  // A slot for a new sample whose first packet was read after `now` (see Places above): the place of
  // the sample that gives way is given up first (`drop`, which must End it). Null when refused.
  template <class Drop>
  SampleSlot* Begin(const SampleIdentity& id, SteadyTime now, Drop&& drop) noexcept {
    const bool stream = Continues(id, now);
    // The stream's newest sample: the front moves to it (the claim is renewed by hand-outs only).
    if (stream && Follows(id, m_front.id, m_front.time)) m_front = Mark{id.key.id, id.key.time.ToTimePoint()};
    SampleSlot* place = nullptr;
    for (SampleSlot& s : m_slots) {
      if (!s.active) {
        place = &s;
        break;
      }
    }
    if (place == nullptr) {
      for (SampleSlot& s : m_slots) {
        if (!MayTake(stream, s)) continue;
        if (place == nullptr || GivesWayBefore(s, *place)) place = &s;
      }
      if (place == nullptr) return nullptr;
      drop(*place);
    }
    SampleSlot& s = *place;
    const std::size_t index = s.index;
    s = SampleSlot{};
    s.index = index;
    s.active = true;
    s.id = id;
    s.stream = stream;
    s.serial = ++m_serial;
    s.touched = ++m_turn;
    s.lastAt = now;
    std::fill_n(Seen(s).begin(), std::min<std::size_t>(id.frameCount, m_frames), std::uint8_t{0});
    return &s;
  }

  // A packet of the sample came.
  void Touch(SampleSlot& s) noexcept {
    s.touched = ++m_turn;
    m_last = s.index;
    m_renewPending = false;
    m_stampDue = true;
  }

  // `now` was read after the last packet came: the time of its sample's last packet (the first such
  // reading only: one after a receive that got nothing would move a silent sample's time on at each
  // wait, and it would never be given up), and of the last hand-out while no packet came since (the
  // claim ages from the first packet after it).
  void Stamp(SteadyTime now) noexcept {
    if (SampleSlot& last = m_slots[m_last]; m_stampDue && last.active) last.lastAt = std::max(last.lastAt, now);
    m_stampDue = false;
    if (m_renewPending) m_line.at = std::max(m_line.at, now);
  }

  // Gives up (`drop`, which must End it) every sample that got no packet for the give-up time by
  // `now`; the time the next one does, if none comes (SteadyTime::max() when there is none). Once the
  // stream handed out nothing for the give-up time, its samples no longer outrank others.
  template <class Drop>
  SteadyTime GiveUpStale(SteadyTime now, Drop&& drop) noexcept {
    if (m_streamRanked && !Claimed(now)) {
      for (SampleSlot& s : m_slots) s.stream = false;
      m_streamRanked = false;
    }
    SteadyTime next = SteadyTime::max();
    for (SampleSlot& s : m_slots) {
      if (!s.active) continue;
      if (now - s.lastAt >= m_giveUpAfter) {
        drop(s);
      } else {
        next = std::min(next, s.lastAt + m_giveUpAfter);
      }
    }
    return next;
  }

  // Gives up (`drop`) the samples of the sender of `s` that came before it (its topic, one of the
  // kStreamIds sample ids before its own): a packet of theirs was lost.
  template <class Drop>
  void GiveUpEarlierOfItsSender(const SampleSlot& s, Drop&& drop) noexcept {
    for (SampleSlot& o : m_slots) {
      if (!o.active || &o == &s || o.id.topic != s.id.topic) continue;
      const std::uint32_t behind = s.id.key.id - o.id.key.id;
      if (behind >= 1 && behind <= kStreamIds) drop(o);
    }
  }

  // The sample is handed out at `now`: it sets the line, and renews the stream's claim, when it
  // continues the stream, when there is none, or when the stream has handed out nothing for the
  // give-up time. The front moves with the line unless it is ahead of it.
  void HandedOut(const SampleSlot& s, SteadyTime now) noexcept {
    if (s.stream || !Claimed(now)) {
      m_line = Line{true, s.id.topic, s.id.key.id, s.id.key.time.ToTimePoint(), now};
      if (!s.stream || !Ahead(m_front.id, m_line.id)) m_front = Mark{m_line.id, m_line.time};
      m_renewPending = true;
      m_streamRanked = true;
    }
  }

  // Ends the sample of the slot (handed out or given up); its store becomes free.
  void End(SampleSlot& s) noexcept {
    Release(s);
    s.active = false;
  }

  // Store 0, the caller's buffer, for a brox sample whose leader is in, so that its data land where
  // it is handed out: when it may have it (see Stores above), or when it continues the stream and
  // the holder does not, which is given up (`drop`, which must End it). Whether the slot has a store
  // (this one, or the one its data already went to).
  template <class Drop>
  bool ReserveCallerStore(SampleSlot& s, Drop&& drop) noexcept {
    if (s.store != kNoStore) return true;
    if (Yields(0, s)) {
      Take(s, 0);
      return true;
    }
    SampleSlot& h = m_slots[m_holders[0]];
    if (!s.stream || h.stream) return false;
    drop(h);
    Hold(s, 0);
    return true;
  }

  // A store for the slot's data (see Stores above); the holder that gives it up is given up
  // (`drop`, which must End it). The slot's store; kNoStore when there is none for it.
  template <class Drop>
  std::size_t GiveStore(SampleSlot& s, Drop&& drop) noexcept {
    if (s.store != kNoStore) return s.store;
    if (Yields(0, s)) return Take(s, 0);
    for (std::size_t k = 1; k < m_holders.size(); ++k) {
      if (Usable(k) && m_holders[k] == kNoHolder) return Hold(s, k);
    }
    for (std::size_t k = 1; k < m_holders.size(); ++k) {
      if (Yields(k, s)) return Take(s, k);
    }
    SampleSlot* victim = nullptr;
    for (std::size_t k = 0; k < m_holders.size(); ++k) {
      if (!Usable(k) || m_holders[k] == kNoHolder) continue;
      SampleSlot& h = m_slots[m_holders[k]];
      if (&h == &s || !MayTake(s.stream, h)) continue;
      if (victim == nullptr || GivesWayBefore(h, *victim)) victim = &h;
    }
    if (victim == nullptr) return kNoStore;
    const std::size_t k = victim->store;
    drop(*victim);
    return Hold(s, k);
  }

  // The caller passed another buffer: a sample with data in the old one is given up (`drop`), one
  // that held it without data only loses it.
  template <class Drop>
  void CallerStoreChanged(Drop&& drop) noexcept {
    if (m_holders[0] == kNoHolder) return;
    SampleSlot& h = m_slots[m_holders[0]];
    if (h.hasData) {
      drop(h);
    } else {
      Release(h);
    }
  }

  // The sample holding store k, if any.
  SampleSlot* HolderOf(std::size_t k) noexcept { return m_holders[k] == kNoHolder ? nullptr : &m_slots[m_holders[k]]; }
  // The two samples trade stores (the caller moves their bytes).
  void TradeStores(SampleSlot& a, SampleSlot& b) noexcept {
    std::swap(a.store, b.store);
    if (a.store != kNoStore) m_holders[a.store] = a.index;
    if (b.store != kNoStore) m_holders[b.store] = b.index;
  }

  std::span<std::uint8_t> Seen(const SampleSlot& s) noexcept { return {m_seen.data() + s.index * m_frames, m_frames}; }
  std::span<std::uint32_t> Offsets(const SampleSlot& s) noexcept {
    return {m_offsets.data() + s.index * m_frames, m_frames};
  }
  std::span<std::uint32_t> Lengths(const SampleSlot& s) noexcept {
    return {m_lengths.data() + s.index * m_frames, m_frames};
  }

 private:
  static constexpr std::size_t kNoHolder = static_cast<std::size_t>(-1);
  // The last sample handed out that set the line (see The stream above).
  struct Line {
    bool known = false;
    std::int32_t topic = 0;
    std::uint32_t id = 0;
    hirlo::Hirlo::time_point time{};
    SteadyTime at{};  // when the stream last handed out a sample (see Stamp)
  };

  // The newest sample of the stream begun (see The stream above).
  struct Mark {
    std::uint32_t id = 0;
    hirlo::Hirlo::time_point time{};
  };
  // Sample id a is one of the kStreamIds after b.
  static bool Ahead(std::uint32_t a, std::uint32_t b) noexcept {
    const std::uint32_t ahead = a - b;
    return ahead >= 1 && ahead <= kStreamIds;
  }
  // The sample follows the mark: one of the next kStreamIds ids, a time stamp not before its own.
  static bool Follows(const SampleIdentity& id, std::uint32_t markId, hirlo::Hirlo::time_point markTime) noexcept {
    return Ahead(id.key.id, markId) && id.key.time.ToTimePoint() >= markTime;
  }
  // The stream's claim holds at `now`: it handed out a sample within the give-up time.
  bool Claimed(SteadyTime now) const noexcept { return m_line.known && now - m_line.at < m_giveUpAfter; }
  // A sample (of the stream or not) may take the place or store of `o`.
  static bool MayTake(bool stream, const SampleSlot& o) noexcept { return stream || !o.stream; }
  // Which of two samples gives way first (see Giving way above).
  static bool GivesWayBefore(const SampleSlot& a, const SampleSlot& b) noexcept {
    if (a.stream != b.stream) return !a.stream;
    if (a.received != b.received) return a.received < b.received;
    return a.touched < b.touched;
  }
  bool Usable(std::size_t k) const noexcept { return k == 0 || m_spareBytes != 0; }
  // Store k is free for s, or held by a sample that placed nothing in it yet and that s may take it from.
  bool Yields(std::size_t k, const SampleSlot& s) const noexcept {
    if (!Usable(k)) return false;
    if (m_holders[k] == kNoHolder) return true;
    const SampleSlot& h = m_slots[m_holders[k]];
    return !h.hasData && MayTake(s.stream, h);
  }
  // Store k for the slot, from whoever held it.
  std::size_t Take(SampleSlot& s, std::size_t k) noexcept {
    if (m_holders[k] != kNoHolder) Release(m_slots[m_holders[k]]);
    return Hold(s, k);
  }
  std::size_t Hold(SampleSlot& s, std::size_t k) noexcept {
    m_holders[k] = s.index;
    s.store = k;
    s.hasData = false;
    return k;
  }
  void Release(SampleSlot& s) noexcept {
    if (s.store != kNoStore) m_holders[s.store] = kNoHolder;
    s.store = kNoStore;
    s.hasData = false;
  }

  std::size_t m_frames;
  std::vector<SampleSlot> m_slots;
  std::pmr::vector<std::uint8_t> m_seen;
  std::pmr::vector<std::uint32_t> m_offsets;
  std::pmr::vector<std::uint32_t> m_lengths;
  std::pmr::vector<std::byte> m_spares;
  std::vector<std::size_t> m_holders;  // per store: the slot holding it
  std::size_t m_spareCount;
  std::size_t m_spareBytes = 0;
  std::chrono::nanoseconds m_giveUpAfter;
  Line m_line;
  bool m_renewPending = false;  // the line was set and no packet came since: Stamp dates the hand-out
  bool m_streamRanked = false;  // samples may be of the stream: cleared (and theirs) once the claim lapses
  Mark m_front;  // the stream's newest sample begun (or the line, when that is newer)
  std::uint64_t m_serial = 0;
  std::uint64_t m_turn = 0;
  std::size_t m_last = 0;  // the slot of the last packet
  bool m_stampDue = false;  // a packet came since the last Stamp: the next one dates it
};

}  // namespace fenwa::v1::detail
