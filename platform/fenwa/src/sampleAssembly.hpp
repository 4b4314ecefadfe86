// The sample handling that the quilp and brox receivers share: their samples in progress and stores
// (sampleTable.hpp, which says who keeps a place and a store against whom), what becomes of a sample
// given up, condemned or handed out, and the samples lately dealt with, whose late or repeated
// packets are ignored. Internal to the library.
//
// A receive call: StartCall, then for each packet read Tick (and, on a time-out, Tick with the time
// waited), the protocol's own checks and placing with Find / Begin / Touch / GiveStore, and HandOut
// once a sample is whole. A sample given up is counted (RxErrc::kSampleIncomplete) and reported by a
// call of its own: TakeUnreported says when a call returns that instead of going on.
//
// Threads: used by its receiver's thread only. Hot path: nothing is allocated after construction
// but by the first receive of a table built without a spare size (SampleTable::EnsureSpareBytes).
#pragma once

#include "sampleTable.hpp"

#include "fenwa/packet.hpp"
#include "fenwa/quilp.hpp"
#include "fenwa/rxErrc.hpp"

#include <algorithm>
#include <cstring>
#include <span>
#include <system_error>

namespace fenwa::v1::detail {

class SampleAssembly {
  // Gives up the sample of a slot that the table drops.
  struct GiveUpSlot {
    SampleAssembly* self;
    void operator()(SampleSlot& s) const noexcept { self->GiveUp(s); }
  };

 public:
  // Counts what it refuses or gives up through `counts` (the receiver's quilp receiver).
  SampleAssembly(const SampleTable::Config& config, quilp::Receiver& counts, std::pmr::memory_resource* mr)
      : m_counts(counts), m_table(config, mr) {}
  SampleAssembly(const SampleAssembly&) = delete;
  SampleAssembly& operator=(const SampleAssembly&) = delete;

  // A receive call into `caller` (store 0) begins at `now`. A caller's buffer other than the last one,
  // or of another kind (`sameKind` false), gives up the sample with data in the old one; the spare
  // stores get the buffer's size; samples whose time is up are given up.
  void StartCall(std::span<std::byte> caller, bool sameKind, SteadyTime now) {
    if (caller.data() != m_caller.data() || caller.size() != m_caller.size() || !sameKind) {
      m_table.CallerStoreChanged(GiveUpFn());
    }
    m_caller = caller;
    // Once per size of buffer (the first receive, unless the configuration gave the size).
    m_table.EnsureSpareBytes(caller.size(), GiveUpFn());
    Tick(now, now);
  }

  // One sample given up and not yet reported: true, and it counts as reported.
  bool TakeUnreported() noexcept {
    if (m_unreported == 0) return false;
    --m_unreported;
    return true;
  }
  std::size_t Unreported() const noexcept { return m_unreported; }
  std::size_t Dropped() const noexcept { return m_dropped; }

  // The earlier of the deadline and the time the next sample's time is up: how long a receive waits.
  SteadyTime WakeBy(SteadyTime deadline) const noexcept { return std::min(deadline, m_wake); }
  // The last packet came before the clock read `stamp` (the reading before the receive that followed
  // it); samples whose time is up at `now` are given up.
  void Tick(SteadyTime stamp, SteadyTime now) noexcept {
    m_table.Stamp(stamp);
    m_wake = m_table.GiveUpStale(now, GiveUpFn());
  }

  SampleSlot* Find(const SampleIdentity& id) noexcept { return m_table.Find(id); }
  // One of the last samples handed out, condemned or given up.
  bool Done(const SampleKey& key) const noexcept { return m_done.Contains(key); }
  void MarkDone(const SampleKey& key) noexcept { m_done.Add(key); }
  // A new sample whose first packet was read after `now`; null when it finds no place (it is given
  // up at once, and its later packets are ignored).
  SampleSlot* Begin(const SampleIdentity& id, SteadyTime now) noexcept {
    if (SampleSlot* s = m_table.Begin(id, now, GiveUpFn())) {
      m_wake = std::min(m_wake, now + m_table.GiveUpAfter());
      return s;
    }
    Counted(id.key);
    return nullptr;
  }
  void Touch(SampleSlot& s) noexcept { m_table.Touch(s); }
  SampleSlot* BySerial(std::uint64_t serial) noexcept { return m_table.BySerial(serial); }
  std::span<std::uint8_t> Seen(const SampleSlot& s) noexcept { return m_table.Seen(s); }
  std::span<std::uint32_t> Offsets(const SampleSlot& s) noexcept { return m_table.Offsets(s); }
  std::span<std::uint32_t> Lengths(const SampleSlot& s) noexcept { return m_table.Lengths(s); }

  // The bytes of the slot's store (the caller's buffer, or a spare cut to its size); empty without one.
  std::span<std::byte> StoreOf(const SampleSlot& s) noexcept {
    if (s.store == kNoStore) return {};
    return s.store == 0 ? m_caller : m_table.Spare(s.store).first(m_caller.size());
  }
  // A store for the slot's data (SampleTable::GiveStore); false when there is none for it.
  bool GiveStore(SampleSlot& s) noexcept { return m_table.GiveStore(s, GiveUpFn()) != kNoStore; }
  // The caller's buffer for a brox sample whose leader is in (SampleTable::ReserveCallerStore).
  bool ReserveCallerStore(SampleSlot& s) noexcept { return m_table.ReserveCallerStore(s, GiveUpFn()); }

  // A sample given up before it was whole: counted, reported by a call of its own, its later packets
  // ignored.
  void GiveUp(SampleSlot& s) noexcept {
    const SampleKey key = s.id.key;
    m_table.End(s);
    Counted(key);
  }
  // A sample refused for `e`: counted, its later packets ignored; the error for the call to return.
  std::error_code Condemn(SampleSlot& s, RxErrc e) noexcept {
    m_counts.Count(e);
    ++m_dropped;
    m_done.Add(s.id.key);
    m_table.End(s);
    return make_error_code(e);
  }

  // The whole sample, `bytes` of data, read after `now`, is handed out: its data are moved into the
  // caller's buffer, the samples of its sender that came before it are given up, and its late
  // packets will be ignored; the caller Ends it once it has taken what it needs. False when it must
  // not cost the stream's sample that holds the caller's buffer with data in it: it is given up
  // instead (and Ended). A sample of the stream that only holds it (a lone leader) takes the spare.
  bool HandOut(SampleSlot& s, std::size_t bytes, SteadyTime now) noexcept {
    if (s.store != 0 && s.store != kNoStore) {
      if (SampleSlot* h = m_table.HolderOf(0); h != nullptr) {
        if (h->stream && !s.stream && h->hasData) {
          GiveUp(s);
          return false;
        }
        // The holder takes the spare, with its bytes if it has any. Its packets that the socket
        // received into the caller's buffer and that are still to be handed out are then late for it
        // (the brox receiver ignores them), so none is read over the bytes copied here.
        const std::span<std::byte> spare = StoreOf(s);
        if (h->hasData) {
          std::swap_ranges(spare.begin(), spare.end(), m_caller.begin());
        } else if (bytes != 0) {
          std::memcpy(m_caller.data(), spare.data(), bytes);
        }
        m_table.TradeStores(s, *h);
      } else if (bytes != 0) {
        std::memcpy(m_caller.data(), StoreOf(s).data(), bytes);
      }
    }
    m_table.GiveUpEarlierOfItsSender(s, GiveUpFn());
    m_table.HandedOut(s, now);
    m_done.Add(s.id.key);
    return true;
  }
  void End(SampleSlot& s) noexcept { m_table.End(s); }

 private:
  GiveUpSlot GiveUpFn() noexcept { return GiveUpSlot{this}; }
  // A sample given up (or refused a place): counted and to be reported.
  void Counted(const SampleKey& key) noexcept {
    ++m_dropped;
    ++m_unreported;
    m_counts.Count(RxErrc::kSampleIncomplete);
    m_done.Add(key);
  }

  quilp::Receiver& m_counts;
  SampleTable m_table;
  std::span<std::byte> m_caller;  // store 0: the caller's buffer of the last call
  std::size_t m_dropped = 0;
  std::size_t m_unreported = 0;    // samples given up whose kSampleIncomplete is still to be returned
  SteadyTime m_wake = SteadyTime::max();  // when the next sample's time is up
  RecentSamples m_done;  // samples handed out, condemned or given up: their late packets are ignored
};

}  // namespace fenwa::v1::detail
