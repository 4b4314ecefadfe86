/*
 * Checks the data slots through which a producer thread hands its latest value to a consumer, and
 * the registry that gives them out by class and instance number. A write stores value, sample id
 * and timestamp under the slot's lock, sets a new-data mark and, on the waitable slots, a ready
 * bit with a notification. A reader clears the ready bit, then copies the value and takes the
 * mark. Small test setters, slot classes and a counting synchronizer make single steps of that
 * path visible. The threaded tests look for lost marks and torn copies, and the registry tests
 * reset the shared registry on entry and exit.
 */
#include "zarnlib/corviDataSync.hpp"
#include "zarnlib/dataSync.hpp"
#include "zarnlib/dataSyncManager.hpp"
#include "zarnlib/tipTiltDataSync.hpp"

#include "skolt/logCapture.hpp"
#include "skolt/logger.hpp"
#include "vorn/testing/testSupport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <thread>

namespace vorn_dataSync_test {
namespace {

using namespace std::chrono_literals;
using hirlo::Hirlo;
using vorn::common::RunFlag;
using vorn::defs::FloatVectorTT;
using vorn::defs::sample_id_t;
using vorn::testing::WaitFor;
using namespace vorn::zarn;

namespace {

// Small stamps such as Tp(5) are easy to recognise in a comparison. Tp(0) is special: the setters
// take it as a request to stamp with the time of the write.
Hirlo::time_point Tp(std::int64_t ns) { return Hirlo::time_point(Hirlo::duration(ns)); }

// A synchronizer that only counts notifications (its waits return at once).
class CountingSynchronizer final : public vorn::common::WaitSynchronizer {
 public:
  // Reports the run flag without blocking, so the calls of a slot under test can be counted on one
  // thread.
  bool Wait(const RunFlag& r) override { return r.load() != 0; }
  bool WaitUntil(const Hirlo::time_point&, const hirlo::TimeBase&, const RunFlag& r) override { return r.load() != 0; }
  bool WaitForNotReady(const RunFlag& r) override { return r.load() != 0; }
  bool WaitForNotReadyUntil(const Hirlo::time_point&, const hirlo::TimeBase&, const RunFlag& r) override {
    return r.load() != 0;
  }
  void Notify() override { ++notifications; }
  std::atomic<int> notifications{0};
};

// A setter that refuses negative tips, to show what a failing setter leaves behind.
struct PickySetter {
  // Throws before it touches value, id or timestamp, so a refused write leaves all three as they
  // were.
  void SetData(FloatVectorTT& value, SampleIdAtomic& id, TimestampAtomic& ts, const FloatVectorTT& in, sample_id_t sid,
               const Hirlo::time_point& t) const {
    if (in.tip < 0) throw std::domain_error("negative tip");
    value = in;
    StoreSampleHead(id, ts, sid, t, false);
  }
};

// A trigger setter that raises the trigger for even sample ids only.
struct EvenTriggerSetter {
  void SetData(FloatVectorTT& value, SampleIdAtomic& id, TimestampAtomic& ts, std::atomic_flag& trigger,
               const FloatVectorTT& in, sample_id_t sid, const Hirlo::time_point& t) const {
    value = in;
    // The setter only raises the flag and never lowers it. The trigger test writes id 3 after id 2
    // and expects no second notification, so it relies on the slot having taken the flag down
    // after write 2.
    if (sid % 2 == 0) trigger.test_and_set();
    StoreSampleHead(id, ts, sid, t, false);
  }
};

class TestSingle final : public DataSyncSingle<FloatVectorTT, FloatVectorTTDataSetter> {
 public:
  // The number behind a tag is the instance id in the registry key: kDefault is the 0 in
  // Key{typeid(TestSingle), 0}.
  enum class InstanceTag : int { kDefault = 0, kSecond = 1 };
};
class TestWaitable final : public DataSyncSingleWaitable<FloatVectorTT, FloatVectorTTDataSetter> {
 public:
  enum class InstanceTag : int { kDefault = 0 };
  // The flag picks the synchronizer: true gives the spinning one, which the registry test
  // recognises by its type, and false the one that sleeps.
  explicit TestWaitable(bool busy) : DataSyncSingleWaitable(busy) {}
};
class TestTrigger final : public DataSyncTriggerWaitable<FloatVectorTT, EvenTriggerSetter> {
 public:
  enum class InstanceTag : int { kDefault = 0 };
  explicit TestTrigger(bool busy) : DataSyncTriggerWaitable(busy) {}
};

// Resets on both sides: slots left by an earlier test are not found here, and the slots made here
// are not found by a later one.
struct RegistryReset {
  RegistryReset() { DataSyncManager::CreateInstance(); }
  ~RegistryReset() { DataSyncManager::CreateInstance(); }
};

}  // namespace

TEST(SyncDataAttribute, StartsEmptyAndKeepsOnlyTheLatestWrite) {
  M5OutputDataSync slot(false);
  auto& a = slot.GetAttribute();
  EXPECT_EQ(a.GetData(), (FloatVectorTT{0, 0}));
  // Id 0 stands for a slot that was never written, so the tests number their writes from 1.
  EXPECT_EQ(a.GetSampleId(), 0u);
  EXPECT_EQ(a.GetTimestamp(), Tp(0));
  EXPECT_FALSE(a.IsNewData());
  EXPECT_FALSE(slot.IsDataReady());

  slot.SetData(FloatVectorTT{1, 2}, 7u, Tp(1000));
  // Overwrites sample 7 before anyone read it. There is no queue, so the read below finds only
  // sample 8, and a single mark for both writes.
  slot.SetData(FloatVectorTT{3, 4}, 8u, Tp(2000));
  FloatVectorTT copy;
  sample_id_t id = 0;
  Hirlo::time_point ts;
  // The result is the new-data mark as it stood before the read, and the read takes it. That is
  // why the second read returns false although the value is still there.
  EXPECT_TRUE(a.ReadData(copy, id, ts));
  EXPECT_EQ(copy, (FloatVectorTT{3, 4}));
  EXPECT_EQ(id, 8u);
  EXPECT_EQ(ts, Tp(2000));
  EXPECT_FALSE(a.ReadData(copy)) << "reading took the new-data mark";
  EXPECT_TRUE(slot.IsDataReady()) << "reading leaves the ready bit to the consumer";
}

TEST(SyncDataAttribute, ZeroTimestampBecomesTheTimeOfTheWrite) {
  // The copying setter and the tip/tilt setter both take the time of the write for a zero stamp.
  SyncDataAttribute<FloatVectorTT, BasicDataSetter<FloatVectorTT>> basic;
  SyncDataAttribute<FloatVectorTT, FloatVectorTTDataSetter> tipTilt;
  // The clock is read on both sides of the two writes, so a stamp taken during a write must lie
  // between the two readings.
  const auto before = Hirlo::now();
  basic.SetData(FloatVectorTT{1, 1}, 1u, Tp(0));
  tipTilt.SetData(FloatVectorTT{1, 1}, 1u, Tp(0));
  const auto after = Hirlo::now();
  for (const auto stamp : {basic.GetTimestamp(), tipTilt.GetTimestamp()}) {
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
  }
  // A stamp other than zero is kept exactly as given.
  basic.SetData(FloatVectorTT{1, 1}, 2u, Tp(5));
  tipTilt.SetData(FloatVectorTT{1, 1}, 2u, Tp(5));
  EXPECT_EQ(basic.GetTimestamp(), Tp(5));
  EXPECT_EQ(tipTilt.GetTimestamp(), Tp(5));
}

TEST(SyncDataAttribute, AFailingSetterLeavesNoMarkAndWakesNobody) {
  int callbacks = 0;
  // The callback is what a slot would use to wake its consumer; it must run only after a write
  // that succeeded.
  SyncDataAttribute<FloatVectorTT, PickySetter> a([&] { ++callbacks; });
  EXPECT_THROW(a.SetData(FloatVectorTT{-1, 0}, 1u, Tp(1)), std::domain_error);
  EXPECT_FALSE(a.IsNewData());
  EXPECT_EQ(callbacks, 0);
  // If the failed write still held the lock, this call would hang rather than fail an expectation.
  a.SetData(FloatVectorTT{1, 0}, 2u, Tp(2));  // the lock was released
  EXPECT_TRUE(a.IsNewData());
  EXPECT_EQ(callbacks, 1);
}

TEST(SyncDataAttribute, AWriteDuringAReadNeverLosesItsMark) {
  // The writer counts up; the reader copies and takes the mark in one step. Whatever the
  // interleaving, a read is marked new exactly when it shows a value the reader has not seen, and
  // after the writer's last write the slot is either read up to it or still marked.
  constexpr sample_id_t kWrites = 200000;
  M5InputDataSync slot;
  auto& a = slot.GetAttribute();
  std::atomic<bool> writerDone{false};
  std::thread writer([&] {
    // The tip repeats the sample id so that a reader can match the two. Floats hold whole numbers
    // exactly up to 2^24, and 200000 is well below that, so comparing for equality is sound.
    for (sample_id_t i = 1; i <= kWrites; ++i) slot.SetData(FloatVectorTT{float(i), 0}, i, Tp(i));
    writerDone = true;
  });
  // Starts at the id of an unwritten slot, so reads made before the first write count as nothing
  // new.
  sample_id_t last = 0;
  std::uint64_t reads = 0, wrong = 0;
  FloatVectorTT value;
  sample_id_t id = 0;
  Hirlo::time_point ts;
  while (!writerDone.load()) {
    const bool isNew = a.ReadData(value, id, ts);
    ++reads;
    // Two faults are counted here. A mark that disagrees with the id, such as id 5 read twice and
    // marked new both times, is a lost or doubled mark; a tip of 4 beside id 5 is a copy mixed
    // from two writes.
    if (isNew != (id != last) || value.tip != float(id)) ++wrong;
    last = id;
  }
  writer.join();
  // The loop may end before it saw the last write. With the writer joined nothing can change any
  // more: either the last read already showed id 200000 and the mark is clear, or this read shows
  // it with the mark set.
  const bool isNew = a.ReadData(value, id, ts);
  EXPECT_EQ(isNew, id != last) << "the last write lost its mark";
  EXPECT_EQ(id, kWrites);
  EXPECT_EQ(wrong, 0u) << wrong << " of " << reads << " reads disagreed with their new-data mark";
}

TEST(DataSyncSingleWaitable, AWriteWakesTheConsumer) {
  for (const bool busy : {false, true}) {  // one spinning thread at most
    SCOPED_TRACE(busy ? "busy" : "cv");
    TestWaitable slot(busy);
    RunFlag running{1};
    std::atomic<sample_id_t> seen{0};
    std::thread consumer([&, sync = slot.GetSynchronizer()] {
      while (sync->Wait(running)) {
        // Cleared before the read, so that a write landing in between raises the ready bit again
        // and causes another pass. Cleared after the read, it could wipe out the signal of a write
        // the copy does not contain.
        slot.ClearDataReady();
        FloatVectorTT v;
        sample_id_t id = 0;
        Hirlo::time_point ts;
        // The result is ignored because ClearDataReady has usually taken the new-data mark
        // already; the id tells which write was seen.
        slot.GetAttribute().ReadData(v, id, ts);
        seen = id;
        if (id == 3) return;
      }
    });
    for (sample_id_t i = 1; i <= 3; ++i) {
      slot.SetData(FloatVectorTT{1, 1}, i, Tp(i));
      // Each write waits until the consumer has seen the one before. Without this, write 2 could
      // be replaced by write 3 before it was read, and the check for id 2 would fail.
      ASSERT_TRUE(WaitFor([&] { return seen.load() == i; }, 5000ms))
          << "consumer saw sample " << seen.load() << " after write " << i;
    }
    running = 0;
    consumer.join();
  }
}

TEST(DataSyncSingleWaitable, ConsumingClearsBothMarksAndAlwaysNotifies) {
  TestWaitable slot(false);
  auto counter = std::make_shared<CountingSynchronizer>();
  slot.ReplaceSynchronizer(counter);
  slot.ClearDataReady();  // not ready: still a notification
  EXPECT_EQ(counter->notifications.load(), 1);
  // The count goes 1, 2, 3 over the test: one for the clear of an empty slot, one for this write
  // and one for the clear that follows it.
  slot.SetData(FloatVectorTT{1, 1}, 1u, Tp(1));
  EXPECT_EQ(counter->notifications.load(), 2);
  EXPECT_TRUE(slot.IsDataReady());
  EXPECT_TRUE(slot.GetAttribute().IsNewData());
  slot.ClearDataReady();
  EXPECT_FALSE(slot.IsDataReady());
  EXPECT_FALSE(slot.GetAttribute().IsNewData());
  EXPECT_EQ(counter->notifications.load(), 3);
}

// What tells that the consumer took a write is the new-data mark, which TakeData takes with its
// copy; it clears the ready bit before. A consumer held between the two (here by the writer's lock)
// shows a clear ready bit with the write still unread: a write made then would replace it unread.
TEST(DataSyncSingleWaitable, TheNewDataMarkNotTheReadyBitTellsThatAWriteWasTaken) {
  TestWaitable slot(false);
  slot.SetData(FloatVectorTT{1, 2}, 1u, Tp(1));
  // Holding the slot's mutex stops the consumer inside TakeData, after it cleared the ready bit
  // and before it can copy.
  std::unique_lock writer(slot.GetAttribute().GetMutex());
  std::atomic<bool> took{false};
  std::atomic<sample_id_t> takenId{0};
  std::thread consumer([&] {
    FloatVectorTT value{};
    sample_id_t id = 0;
    Hirlo::time_point ts;
    took = slot.TakeData(value, id, ts);
    takenId = id;
  });
  EXPECT_TRUE(WaitFor([&] { return !slot.IsDataReady(); }, 2000ms)) << "the consumer did not clear the ready bit in 2 s";
  // This thread still holds the mutex, so IsNewData must not lock it.
  EXPECT_TRUE(slot.GetAttribute().IsNewData()) << "the mark was taken before the copy could be made";
  // Must come before the join: the consumer cannot finish its copy while the mutex is held.
  writer.unlock();
  consumer.join();
  EXPECT_TRUE(took.load());
  EXPECT_EQ(takenId.load(), 1u);
  EXPECT_FALSE(slot.GetAttribute().IsNewData()) << "the mark goes with the copy";
}

TEST(DataSyncTriggerWaitable, OnlyARaisedTriggerMarksTheSlotReady) {
  TestTrigger slot(false);
  auto counter = std::make_shared<CountingSynchronizer>();
  slot.ReplaceSynchronizer(counter);
  slot.SetData(FloatVectorTT{1, 0}, 1u, Tp(1));  // odd: no trigger
  EXPECT_EQ(slot.GetAttribute().GetData(), (FloatVectorTT{1, 0})) << "the data is stored all the same";
  EXPECT_TRUE(slot.GetAttribute().IsNewData());
  EXPECT_FALSE(slot.IsDataReady());
  EXPECT_EQ(counter->notifications.load(), 0);
  slot.SetData(FloatVectorTT{2, 0}, 2u, Tp(2));  // even: trigger
  EXPECT_TRUE(slot.IsDataReady());
  EXPECT_EQ(counter->notifications.load(), 1);
  slot.SetData(FloatVectorTT{3, 0}, 3u, Tp(3));  // no trigger: the ready bit stays as it was
  EXPECT_TRUE(slot.IsDataReady());
  EXPECT_EQ(counter->notifications.load(), 1);
}

TEST(DataSyncSingleWaitable, ImagesAreNeverSeenTorn) {
  // The producer writes a 115200-byte image every 500 us; one reader sleeps on the slot's
  // condition-variable synchronizer, the other copies continuously (the only spinning thread).
  // Every pixel of an image is derived from its sample id, so a torn copy cannot go unnoticed.
  constexpr auto kRun = 3s;
  // The product is cut to 16 bits: id 9 at pixel 0 gives 71271 - 65536 = 5735. Neighbouring ids
  // differ in each pixel, and since 7919 is odd the pattern repeats only after 65536 ids, far more
  // than the roughly 6000 images of a run.
  const auto pixel = [](sample_id_t id, std::size_t i) { return static_cast<std::uint16_t>(id * 7919u + i); };
  const auto intact = [&](const VisImgDataCorvi& img, sample_id_t id) {
    for (std::size_t i = 0; i < img.pixels.size(); ++i) {
      if (img.pixels[i] != pixel(id, i)) return false;
    }
    return true;
  };
  auto slot = std::make_shared<ImgDataSyncCorvi>(false);
  RunFlag running{1};
  std::atomic<std::uint64_t> waitedReads{0}, polledReads{0}, torn{0};
  std::atomic<sample_id_t> written{0};

  std::thread waiting([&, sync = slot->GetSynchronizer()] {
    // One buffer on the heap serves all reads and keeps the 115200 bytes off the thread's stack.
    auto img = std::make_unique<VisImgDataCorvi>();
    while (sync->Wait(running)) {
      slot->ClearDataReady();
      sample_id_t id = 0;
      Hirlo::time_point ts;
      slot->GetAttribute().ReadData(*img, id, ts);
      if (!intact(*img, id)) ++torn;
      ++waitedReads;
    }
  });
  std::thread polling([&] {
    auto img = std::make_unique<VisImgDataCorvi>();
    while (running.load() != 0) {
      sample_id_t id = 0;
      {
        // The image and its id come from two separate calls, so one shared lock has to span both.
        // Otherwise a write in between would pair an old image with a new id and count as torn.
        std::shared_lock lock(slot->GetAttribute().GetMutex());
        *img = slot->GetAttribute().GetData();
        id = slot->GetAttribute().GetSampleId();
      }
      // Id 0 means that no image was written yet, and the pixels of an empty slot need not follow
      // the formula.
      if (id != 0 && !intact(*img, id)) ++torn;
      ++polledReads;
    }
  });

  auto img = std::make_unique<VisImgDataCorvi>();
  const auto end = std::chrono::steady_clock::now() + kRun;
  auto next = std::chrono::steady_clock::now();
  for (sample_id_t id = 1; std::chrono::steady_clock::now() < end; ++id) {
    for (std::size_t i = 0; i < img->pixels.size(); ++i) img->pixels[i] = pixel(id, i);
    slot->SetData(*img, id, Tp(0));
    written = id;
    // Counts on from the previous deadline, not from the present time, so a late write is caught
    // up instead of shifting all later ones.
    next += 500us;  // pacing at 2 kHz, not synchronisation
    std::this_thread::sleep_until(next);
  }
  // Zero torn copies would prove nothing if a reader never ran, so both must have read at least
  // once before the stop.
  const bool bothRead = WaitFor([&] { return waitedReads.load() > 0 && polledReads.load() > 0; }, 5000ms);
  running = 0;
  waiting.join();
  polling.join();
  EXPECT_TRUE(bothRead) << "waiting reader " << waitedReads.load() << ", polling reader " << polledReads.load()
                        << " reads of " << written.load() << " images";
  EXPECT_EQ(torn.load(), 0u) << torn.load() << " torn copies in " << waitedReads.load() + polledReads.load()
                             << " reads of " << written.load() << " images";
}

TEST(DataSyncManager, SameKeySameSlotAndTheFirstBusyChoiceHolds) {
  RegistryReset reset;
  auto& registry = DataSyncManager::GetInstance();
  auto first = registry.GetOrRegisterDataSync<TestWaitable>(TestWaitable::InstanceTag::kDefault, true);
  auto second = registry.GetOrRegisterDataSync<TestWaitable>(TestWaitable::InstanceTag::kDefault, false);
  EXPECT_EQ(first, second);
  // The slot was made by the first request, with busy true, so its synchronizer must be the
  // spinning one.
  EXPECT_NE(dynamic_cast<vorn::common::BusyWaitSynchronizer*>(second->GetSynchronizer().get()), nullptr)
      << "the second request's busy choice must be ignored";

  auto a = registry.GetOrRegisterDataSync<TestSingle>(TestSingle::InstanceTag::kDefault);
  auto b = registry.GetOrRegisterDataSync<TestSingle>(TestSingle::InstanceTag::kSecond);
  EXPECT_NE(a, b);
  a->SetData(FloatVectorTT{1, 1}, 1u, Tp(1));
  EXPECT_FALSE(b->GetAttribute().IsNewData()) << "two tags are two independent slots";
  // Two classes over the same value and setter are two slots as well.
  auto m5 = registry.GetOrRegisterDataSync<M5OutputDataSync>(M5OutputDataSync::InstanceTag::kDefault, false);
  auto ms = registry.GetOrRegisterDataSync<MSOutputDataSync>(MSOutputDataSync::InstanceTag::kDefault, false);
  // The slots are of different classes, so their addresses are compared as plain pointers.
  EXPECT_NE(static_cast<void*>(m5.get()), static_cast<void*>(ms.get()));
}

TEST(DataSyncManager, AResetStartsFreshWhileHoldersKeepTheirSlots) {
  RegistryReset reset;
  // This reference is used again after CreateInstance below, so a reset must empty the registry in
  // place and not replace the object.
  auto& registry = DataSyncManager::GetInstance();
  const DataSyncManager::Key key{typeid(TestSingle), 0};
  auto old = registry.GetOrRegisterDataSync<TestSingle>(TestSingle::InstanceTag::kDefault);
  {
    vorn::common::LogCapture log;
    DataSyncManager::CreateInstance();
    EXPECT_TRUE(log.Contains(vorn::common::kInfoLevel, "DataSyncManager::Reset()")) << log.Dump();
  }
  EXPECT_EQ(registry.GetDataSync(key), nullptr);
  auto fresh = registry.GetOrRegisterDataSync<TestSingle>(TestSingle::InstanceTag::kDefault);
  EXPECT_NE(fresh, old);
  old->SetData(FloatVectorTT{5, 5}, 5u, Tp(5));  // an earlier thread keeps writing its own slot
  EXPECT_FALSE(fresh->GetAttribute().IsNewData());

  auto replacement = std::make_shared<TestSingle>();
  // Takes over the key that `fresh` held; from here on the lookups by key and by tag return the
  // replacement.
  EXPECT_EQ(registry.RegisterDataSync(key, replacement), replacement);
  EXPECT_EQ(registry.GetDataSyncOrThrow(key), replacement);
  EXPECT_EQ(registry.GetOrRegisterDataSync<TestSingle>(TestSingle::InstanceTag::kDefault), replacement);
}

TEST(DataSyncManager, AMissingSlotIsNamedByTypeAndInstance) {
  RegistryReset reset;
  const DataSyncManager::Key key{typeid(ImgDataSyncCorvi), 3};
  // The plain lookup reports a missing slot as null, while the OrThrow form below raises an error
  // for the same key.
  EXPECT_EQ(DataSyncManager::GetInstance().GetDataSync(key), nullptr);
  try {
    DataSyncManager::GetInstance().GetDataSyncOrThrow(key);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    // The text of a type name depends on the compiler, so the expected message is built from
    // typeid and not written out.
    EXPECT_EQ(std::string(e.what()), std::string("no data sync object with given type (") + typeid(ImgDataSyncCorvi).name() +
                                         ") and instance id (3)");
  }
}

}  // namespace
}  // namespace vorn_dataSync_test
