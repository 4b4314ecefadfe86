// Latest-value slots through which the stream threads hand data to each other.
//
// A slot holds one value (the latest written), its sample id, its TAI timestamp and a new-data
// mark. Nothing is queued: a value nobody reads before the next write is gone. Slot kinds:
//  - DataSyncSingle: read when the consumer runs for other reasons; never wakes anybody.
//  - DataSyncSingleWaitable: also a ready flag; every write marks it ready and wakes the consumer
//    waiting on the slot's synchronizer (busy-waiting or condition variable, fixed at creation).
//  - DataSyncTriggerWaitable (trigger slots): as the waitable one, but a write wakes the consumer
//    only when its setter raises the write's trigger.
//
// Write (SetData): under the exclusive lock the setter policy fills the value and stores sample id
// and timestamp; the new-data mark is set; the lock is released; then the on-set callback runs
// (for waitable slots: ready bit, then Notify), so a woken consumer never meets the writer's lock.
// A write that finds the new-data mark still set replaces a value nobody took: counted
// (OverwrittenUnread), so that a consumer fed one value per write (a unit woken by each command)
// can tell what it lost while its thread was held (UnreadOverwrites, sendFailures.hpp). Such a write
// is also judged on the consumer's send grid (SetConsumerGrid): one whose instant lands in a later
// cell of that grid than the value it replaces leaves the replaced value's instant without it
// (OverwrittenUnreadMissed: the consumer missed an instant); one that lands in the same cell or an
// earlier one takes its place, as the consumer would have put it there itself (superseded). A
// value's instant is its own (`Instant()`) where it carries one, as an M4 command its send instant
// and an instrument command its time, else the write's time stamp.
// Read: under a shared lock, so value, sample id and timestamp are always those of one write and
// never torn. ReadData copies them and takes the new-data mark in the same locked step, so a write
// can never land between the copy and the clear and lose its mark.
// Setter policy: SetData(value&, atomic sample id&, atomic timestamp&, [std::atomic_flag& trigger,]
// writer's arguments..., sample id, timestamp); it runs under the exclusive lock and must not
// block, allocate or log. An exception from it leaves the mark unset and skips the callback.
// Threads: one writer per slot, any number of readers; the value lives inline in the slot and no
// write or read allocates.
#pragma once

#include "hirlo/hirlo.hpp"
#include "vorn/common/waitSynchronizer.hpp"
#include "vorn/defs/sampleTypes.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace vorn::zarn {

using SampleIdAtomic = std::atomic<defs::sample_id_t>;
using TimestampAtomic = std::atomic<hirlo::Hirlo::time_point>;

// Stores a write's sample id and timestamp; with zeroToNow a zero timestamp becomes the current
// TAI time.
inline void StoreSampleHead(SampleIdAtomic& sampleId, TimestampAtomic& timestamp, defs::sample_id_t newSampleId,
                            const hirlo::Hirlo::time_point& newTimestamp, bool zeroToNow) noexcept {
  sampleId.store(newSampleId);
  timestamp.store(zeroToNow && newTimestamp == hirlo::Hirlo::time_point{} ? hirlo::Hirlo::now() : newTimestamp);
}

// The cell of a send grid of `intervalUs` microseconds that a time lies in, as the sending units
// round a time stamp to their instant (CeilToNextInterval: up to whole microseconds, then up to a
// multiple of the interval; the offset moves every instant alike). Without a grid (0): the time in
// nanoseconds, the units sending at the stamp itself. Any time stamp, however corrupt, is reckoned
// without overflow.
inline std::int64_t SendGridCell(const hirlo::Hirlo::time_point& t, std::int64_t intervalUs) noexcept {
  const auto ceilDiv = [](std::int64_t a, std::int64_t b) { return a / b + (a % b > 0 ? 1 : 0); };
  const std::int64_t ns = t.time_since_epoch().count();
  if (intervalUs <= 0) return ns;
  return ceilDiv(ceilDiv(ns, 1000), intervalUs);
}

// The polymorphic base of every slot: what the registry stores.
class DataSync {
 public:
  DataSync() = default;
  virtual ~DataSync() = default;
  DataSync(const DataSync&) = delete;
  DataSync& operator=(const DataSync&) = delete;
};

// A slot that is also a ready flag with a synchronizer of its own (busy-waiting when busy).
class DataSyncWaitable : public DataSync, public common::WaitSynchronizerFlag {
 public:
  explicit DataSyncWaitable(bool busy) : WaitSynchronizerFlag(busy) {}
};

// The default setter: copies a whole value; a zero timestamp becomes the time of the write.
template <class T>
struct BasicDataSetter {
  void SetData(T& value, SampleIdAtomic& sampleId, TimestampAtomic& timestamp, const T& newValue,
               defs::sample_id_t newSampleId, const hirlo::Hirlo::time_point& newTimestamp) const {
    value = newValue;
    StoreSampleHead(sampleId, timestamp, newSampleId, newTimestamp, true);
  }
};

// The slot proper: value, lock, new-data mark, sample id, timestamp, setter and on-set callback.
template <class T, class Setter>
class SyncDataAttribute {
 public:
  using value_type = T;

  SyncDataAttribute() = default;
  explicit SyncDataAttribute(std::function<void()> onSet) : m_onSet(std::move(onSet)) {}
  virtual ~SyncDataAttribute() = default;
  SyncDataAttribute(const SyncDataAttribute&) = delete;
  SyncDataAttribute& operator=(const SyncDataAttribute&) = delete;

  // One write: the setter's arguments, then the sample id and the timestamp.
  template <class... Args>
  void SetData(Args&&... args) {
    {
      std::unique_lock lock(m_mutex);
      const hirlo::Hirlo::time_point replaced = InstantOfValue();
      m_setter.SetData(m_value, m_sampleId, m_timestamp, std::forward<Args>(args)...);
      if (m_newData.exchange(true)) CountOverwrite(replaced);
    }
    if (m_onSet) m_onSet();
  }

  // Readers take std::shared_lock on it; GetData only while holding one.
  std::shared_mutex& GetMutex() const noexcept { return m_mutex; }
  const T& GetData() const noexcept { return m_value; }
  defs::sample_id_t GetSampleId() const noexcept { return m_sampleId.load(); }
  hirlo::Hirlo::time_point GetTimestamp() const noexcept { return m_timestamp.load(); }
  bool IsNewData() const noexcept { return m_newData.load(); }
  void ClearNewData() noexcept { m_newData.store(false); }
  // Writes that replaced a value whose new-data mark nobody had taken, since the slot was made; and
  // of them those whose instant lands in a later cell of the consumer's send grid than the value
  // they replaced (that value's instant got nothing).
  std::uint64_t OverwrittenUnread() const noexcept { return m_overwrittenUnread.load(std::memory_order_relaxed); }
  std::uint64_t OverwrittenUnreadMissed() const noexcept {
    return m_overwrittenUnreadMissed.load(std::memory_order_relaxed);
  }
  // The consumer's send interval (0: it sends at each time stamp itself), by which the writes that
  // replace a value unread are judged; set by the consumer before it takes its first value.
  void SetConsumerGrid(std::chrono::microseconds interval) noexcept {
    m_gridUs.store(interval.count(), std::memory_order_relaxed);
  }
  // The two counts above as they stood at the consumer's last take, read in the take's locked step:
  // what a take finds replaced is exactly what was replaced before it, never a write that came while
  // the consumer was between its take and its look at the counts.
  std::uint64_t OverwrittenUnreadAtTake() const noexcept { return m_atTake.load(std::memory_order_relaxed); }
  std::uint64_t OverwrittenUnreadMissedAtTake() const noexcept {
    return m_missedAtTake.load(std::memory_order_relaxed);
  }
  // Called by a take under the lock (shared or exclusive): no write can move the counts meanwhile.
  void NoteTake() noexcept {
    m_atTake.store(m_overwrittenUnread.load(std::memory_order_relaxed), std::memory_order_relaxed);
    m_missedAtTake.store(m_overwrittenUnreadMissed.load(std::memory_order_relaxed), std::memory_order_relaxed);
  }

  // Copies value, sample id and timestamp of one write and takes the new-data mark, all under the
  // shared lock. Returns whether the copy is new since the mark was last taken or cleared.
  bool ReadData(T& value, defs::sample_id_t& sampleId, hirlo::Hirlo::time_point& timestamp) {
    std::shared_lock lock(m_mutex);
    value = m_value;
    sampleId = m_sampleId.load();
    timestamp = m_timestamp.load();
    NoteTake();
    return m_newData.exchange(false);
  }
  bool ReadData(T& value) {
    defs::sample_id_t sampleId{};
    hirlo::Hirlo::time_point timestamp{};
    return ReadData(value, sampleId, timestamp);
  }

 protected:
  // The instant the value is meant for (under the lock): the value's own where it carries one, else
  // the time stamp of the write.
  hirlo::Hirlo::time_point InstantOfValue() const noexcept {
    if constexpr (requires { m_value.Instant(); }) {
      return m_value.Instant();
    } else {
      return m_timestamp.load();
    }
  }
  // A write (under the exclusive lock) replaced the unread value meant for `replaced`.
  void CountOverwrite(const hirlo::Hirlo::time_point& replaced) noexcept {
    m_overwrittenUnread.fetch_add(1, std::memory_order_relaxed);
    const std::int64_t grid = m_gridUs.load(std::memory_order_relaxed);
    if (SendGridCell(InstantOfValue(), grid) > SendGridCell(replaced, grid)) {
      m_overwrittenUnreadMissed.fetch_add(1, std::memory_order_relaxed);
    }
  }

  T m_value{};                          // value-initialised: all zero until the first write
  mutable std::shared_mutex m_mutex;    // exclusive for writers, shared for readers
  std::atomic<bool> m_newData{false};   // set by every write (under the lock), taken by the consumer
  std::atomic<std::uint64_t> m_overwrittenUnread{0};        // writes that found m_newData set
  std::atomic<std::uint64_t> m_overwrittenUnreadMissed{0};  // of them, those for a later cell
  std::atomic<std::int64_t> m_gridUs{0};                    // the consumer's send interval
  std::atomic<std::uint64_t> m_atTake{0};                   // m_overwrittenUnread at the last take
  std::atomic<std::uint64_t> m_missedAtTake{0};             // m_overwrittenUnreadMissed at the last take
  SampleIdAtomic m_sampleId{0};
  TimestampAtomic m_timestamp{hirlo::Hirlo::time_point{}};
  Setter m_setter{};
  std::function<void()> m_onSet;        // runs after the lock is released
};

// As SyncDataAttribute, but the setter also gets the write's trigger, clear at the start of the
// write, and the callback runs only when the setter raised it.
template <class T, class Setter>
class SyncDataAttributeTrigger : public SyncDataAttribute<T, Setter> {
  using Base = SyncDataAttribute<T, Setter>;

 public:
  using Base::Base;

  template <class... Args>
  void SetData(Args&&... args) {
    std::atomic_flag trigger;  // clear
    {
      std::unique_lock lock(this->m_mutex);
      const hirlo::Hirlo::time_point replaced = this->InstantOfValue();
      this->m_setter.SetData(this->m_value, this->m_sampleId, this->m_timestamp, trigger, std::forward<Args>(args)...);
      if (this->m_newData.exchange(true)) this->CountOverwrite(replaced);
    }
    if (trigger.test() && this->m_onSet) this->m_onSet();
  }
};

// A slot that never notifies: its consumers read it when they run for other reasons.
template <class T, class Setter>
class DataSyncSingle : public DataSync {
 public:
  using Attribute = SyncDataAttribute<T, Setter>;

  Attribute& GetAttribute() noexcept { return m_attribute; }
  const Attribute& GetAttribute() const noexcept { return m_attribute; }
  template <class... Args>
  void SetData(Args&&... args) {
    m_attribute.SetData(std::forward<Args>(args)...);
  }

 protected:
  Attribute m_attribute;
};

namespace detail {

// What waitable and trigger slots share: the attribute's callback marks the slot ready, and
// consuming the slot clears the new-data mark and the ready bit and notifies the synchronizer.
template <class AttributeT>
class WaitableSlot : public DataSyncWaitable {
 public:
  using Attribute = AttributeT;

  explicit WaitableSlot(bool busy) : DataSyncWaitable(busy), m_attribute([this] { SetDataReady(); }) {}

  Attribute& GetAttribute() noexcept { return m_attribute; }
  const Attribute& GetAttribute() const noexcept { return m_attribute; }
  template <class... Args>
  void SetData(Args&&... args) {
    m_attribute.SetData(std::forward<Args>(args)...);
  }

  // New-data mark false, ready bit false, then Notify; takes no lock.
  void ClearDataReady() override {
    m_attribute.ClearNewData();
    WaitSynchronizerFlag::ClearDataReady();
  }

  // The consumer's read after a wake-up: clears the ready bit (and notifies), then copies value,
  // sample id and timestamp of one write and takes the new-data mark (ReadData). False when the
  // write that set the ready bit had already been taken: a write that lands between the two steps
  // is read now and not a second time, and none is lost.
  template <class T>
  bool TakeData(T& value, defs::sample_id_t& sampleId, hirlo::Hirlo::time_point& timestamp) {
    WaitSynchronizerFlag::ClearDataReady();
    return m_attribute.ReadData(value, sampleId, timestamp);
  }

  // As TakeData, but without copying: hands the record, its sample id and timestamp to read in
  // place, under the shared lock, and only when the new-data mark was set (which it takes). For
  // records too large to copy per sample.
  template <class Read>
  bool TakeDataInPlace(Read&& read) {
    WaitSynchronizerFlag::ClearDataReady();
    std::shared_lock lock(m_attribute.GetMutex());
    if (!m_attribute.IsNewData()) return false;
    m_attribute.ClearNewData();  // no writer can set it while the shared lock is held
    m_attribute.NoteTake();
    read(m_attribute.GetData(), m_attribute.GetSampleId(), m_attribute.GetTimestamp());
    return true;
  }

  // For a consumer at its start: takes a write that nobody has read (one made before the consumer
  // started, which belongs to an earlier run) without acting on it. Returns whether there was one,
  // with its sample id and timestamp.
  bool TakeLeftOver(defs::sample_id_t& sampleId, hirlo::Hirlo::time_point& timestamp) {
    return TakeDataInPlace([&](const auto&, defs::sample_id_t id, const hirlo::Hirlo::time_point& t) {
      sampleId = id;
      timestamp = t;
    });
  }

 protected:
  Attribute m_attribute;
};

}  // namespace detail

// A slot whose every write wakes its consumer.
template <class T, class Setter>
class DataSyncSingleWaitable : public detail::WaitableSlot<SyncDataAttribute<T, Setter>> {
 public:
  using detail::WaitableSlot<SyncDataAttribute<T, Setter>>::WaitableSlot;
};

// A slot whose writes wake its consumer only when the setter raises the trigger.
template <class T, class Setter>
class DataSyncTriggerWaitable : public detail::WaitableSlot<SyncDataAttributeTrigger<T, Setter>> {
 public:
  using detail::WaitableSlot<SyncDataAttributeTrigger<T, Setter>>::WaitableSlot;
};

}  // namespace vorn::zarn
