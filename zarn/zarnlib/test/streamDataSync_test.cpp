/*
 * Unit tests for the data slots that carry commands, measurements and answers between the threads
 * of the AO, hesp and M4 streams. A test writes a slot through SetData, then reads back the
 * record, sample ID, time stamp, new-data mark and ready flag, because a write can change some of
 * these and leave others alone. Whether a write wakes its consumer can depend on the process-wide
 * control mode or active camera, so the tests concerned hold a TelescopeState while they write.
 * The remaining tests cover waiting on a shared synchronizer, taking a record in place, and
 * registering the slots with the manager.
 */
#include "zarnlib/aoOutputStreamDataSync.hpp"
#include "zarnlib/aoTasksDataSync.hpp"
#include "zarnlib/dataSyncManager.hpp"
#include "zarnlib/hespDataSync.hpp"
#include "zarnlib/m4DataSync.hpp"
#include "zarnlib/runtimeMonitor.hpp"
#include "zarnlib/vornTelescopeStateManager.hpp"

#include "sek/config.hpp"

#include "vorn/testing/testSupport.hpp"

#include <boost/endian/conversion.hpp>
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace vorn_streamDataSync_test {
namespace {

using namespace std::chrono_literals;
using hirlo::Hirlo;
using vorn::common::RunFlag;
using vorn::defs::Camera;
using vorn::defs::FloatVectorTT;
using vorn::defs::VornControlMode;
using namespace vorn::zarn;

namespace {

// Builds a time point from a raw nanosecond count, so expected stamps are exact. Tp(0) doubles as
// the "no time given" argument, which some slots replace with the clock and others keep.
Hirlo::time_point Tp(std::int64_t ns) { return Hirlo::time_point(Hirlo::duration(ns)); }

// Sets the control mode and the active field-stabilization camera for one test, and puts the
// process-wide defaults back afterwards. Mode changes are recorded in the runtime monitor, which
// the library sets up before anything runs.
struct TelescopeState {
  // The monitor has to exist before the mode is set, since setting the mode records into it.
  TelescopeState(VornControlMode mode, Camera camera = Camera::IMG_GP1) {
    RuntimeMonitor::CreateInstance(sek::Config("zarn", "ERROR"));
    VornTelescopeStateManager::SetCurrentControlMode(mode);
    VornTelescopeStateManager::SetActiveCameraFS(camera);
  }
  // Restores fixed defaults, not the values found at construction, so an instance nested inside
  // another would leave the outer one with the wrong mode.
  ~TelescopeState() {
    VornTelescopeStateManager::SetCurrentControlMode(VornControlMode::TEL_DRIVEN);
    VornTelescopeStateManager::SetActiveCameraFS(Camera::IMG_GP1);
  }
};

// True when the slot looks as if no write ever reached it. The comparison is bytewise, so padding
// counts as well and a negative zero would fail; sample ID, stamp and new-data mark are checked
// separately because they live outside the record.
template <class Slot>
bool Zeroed(const Slot& slot) {
  const auto& value = slot.GetAttribute().GetData();
  std::vector<unsigned char> zero(sizeof(value), 0);
  return std::memcmp(&value, zero.data(), sizeof(value)) == 0 && slot.GetAttribute().GetSampleId() == 0 &&
         slot.GetAttribute().GetTimestamp() == Tp(0) && !slot.GetAttribute().IsNewData();
}

// Gives element i the value start + i, so a value read back tells both its index and which write
// it came from. Whole numbers of this size are exact in float, so the tests can compare with
// equality: Ramp(n, 10)[4865] is 4875.
std::vector<float> Ramp(std::size_t n, float start) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = start + static_cast<float>(i);
  return v;
}

}  // namespace

// The slot accepts coefficients only from the active camera, here WFS_GP2. The first write comes
// from WFS_GP1 and the second from WFS_GP2, with different sample IDs, so each check can be tied
// to one of them.
TEST(HespDataSync, CoefficientsOfAnotherCameraAreStoredNowhereButMarkTheSlot) {
  TelescopeState state(VornControlMode::TEL_DRIVEN, Camera::WFS_GP2);
  auto slot = std::make_unique<HespCoefficientsDataSync>(false);
  auto coefficients = std::make_unique<HespCoefficients>();
  coefficients->coefficients.fill(1.5f);
  coefficients->slopes.push_back({1.0, 2.0, 3.0});

  // The ID and the stamp are nonzero on purpose: the zeros expected below then prove that neither
  // was stored along with the refused data.
  slot->SetData(*coefficients, Camera::WFS_GP1, 11u, Tp(100));
  EXPECT_FALSE(slot->IsDataReady()) << "the hesp input must not wake for another camera";
  // The new-data mark and the ready flag are separate states: this write sets the first without
  // waking anyone.
  EXPECT_TRUE(slot->GetAttribute().IsNewData());
  EXPECT_EQ(slot->GetAttribute().GetData().coefficients[0], 0.0f);
  EXPECT_EQ(slot->GetAttribute().GetData().slopes.size(), 0u);
  EXPECT_EQ(slot->GetAttribute().GetSampleId(), 0u);
  EXPECT_EQ(slot->GetAttribute().GetTimestamp(), Tp(0));

  // Read before the write, so it is a lower bound for a stamp the slot takes from the clock
  // itself.
  const auto before = Hirlo::now();
  slot->SetData(*coefficients, Camera::WFS_GP2, 12u, Tp(0));
  EXPECT_TRUE(slot->IsDataReady());
  EXPECT_EQ(slot->GetAttribute().GetData().coefficients[51], 1.5f);
  ASSERT_EQ(slot->GetAttribute().GetData().slopes.size(), 1u);
  EXPECT_EQ(slot->GetAttribute().GetData().slopes[0], (vorn::defs::Slope{1.0, 2.0, 3.0}));
  EXPECT_EQ(slot->GetAttribute().GetSampleId(), 12u);
  EXPECT_GE(slot->GetAttribute().GetTimestamp(), before) << "a zero timestamp becomes the time of the write";

  // Clearing the ready flag also drops the new-data mark, so a consumer needs only this one call.
  slot->ClearDataReady();
  EXPECT_FALSE(slot->IsDataReady());
  EXPECT_FALSE(slot->GetAttribute().IsNewData());
}

TEST(HespDataSync, AppliedCommandLeavesTheTailZero) {
  auto slot = std::make_unique<HespM4SetpointAppliedDataSync>();
  EXPECT_TRUE(Zeroed(*slot));
  // A record whose tail is not zero: written directly, as a stale record would be.
  const std::vector<float> ones(vorn::defs::M4_CMD_SIZE, 1.0f);
  const auto applied = Ramp(vorn::defs::kM4AppliedSize, 10.0f);
  // A span of fixed extent requires the runtime size to match kM4AppliedSize exactly; the ramp was
  // made with that length.
  slot->SetData(std::span<const float, vorn::defs::kM4AppliedSize>(applied.data(), applied.size()), 3u, Tp(7));
  const auto& values = slot->GetAttribute().GetData().values;
  EXPECT_EQ(values[0], 10.0f);
  EXPECT_EQ(values[4865], 10.0f + 4865);
  // ASSERT stops at the first wrong element instead of reporting thousands of them.
  for (std::size_t i = vorn::defs::kM4AppliedSize; i < values.size(); ++i) ASSERT_EQ(values[i], 0.0f) << i;
  EXPECT_EQ(slot->GetAttribute().GetTimestamp(), Tp(7));
}

// A consumer may read a slot before its first write, so a new record has to be all zero bytes,
// with no sample ID, stamp or new-data mark.
TEST(AoOutputStreamDataSync, NeverWrittenSlotsHoldZeros) {
  EXPECT_TRUE(Zeroed(*std::make_unique<AoM5PttActDataSync>()));
  EXPECT_TRUE(Zeroed(*std::make_unique<AoFieldStabilizationU4DataSync>()));
  EXPECT_TRUE(Zeroed(*std::make_unique<AoM4SetpointAppliedDataSync>()));
  EXPECT_TRUE(Zeroed(*std::make_unique<AoM4CapSensActDataSync>()));
}

TEST(AoOutputStreamDataSync, M5AndFeedbackArriveInTheirWireFormsAndLeaveAsFloats) {
  auto m5 = std::make_unique<AoM5PttActDataSync>();
  vorn::defs::M5PttAct::Payload received;
  received.piston = 0.25;
  received.tip = -1.5;
  // Unlike 0.25 and -1.5, this value has no exact binary form, so the check also covers rounding
  // to the nearest float.
  received.tilt = 3.0e-6;
  m5->SetData(received, 41u, Tp(123456789));
  const auto& m5Record = m5->GetAttribute().GetData();
  EXPECT_EQ(m5Record.payload.values, (std::array<float, 3>{0.25f, -1.5f, 3.0e-6f}));
  // A measurement fills only the M5 time in the header; the command receive time stays zero.
  EXPECT_EQ(m5Record.header.command_receive_time.ToTimePoint(), Tp(0));
  EXPECT_EQ(m5Record.header.m5_time.ToTimePoint(), Tp(123456789));
  EXPECT_EQ(m5Record.header.valid, 1);
  EXPECT_EQ(m5->GetAttribute().GetTimestamp(), Tp(123456789));
  EXPECT_EQ(m5->GetAttribute().GetSampleId(), 41u);

  auto u4 = std::make_unique<AoFieldStabilizationU4DataSync>();
  u4->SetData(0.5f, -0.25f, 2u, Tp(0));
  EXPECT_EQ(u4->GetAttribute().GetData().payload.tip, 0.5f);
  EXPECT_EQ(u4->GetAttribute().GetData().payload.tilt, -0.25f);
  EXPECT_EQ(u4->GetAttribute().GetData().header.valid, 1);
  // Here a zero stamp is not replaced by the clock, unlike in the applied-command slot tested
  // below.
  EXPECT_EQ(u4->GetAttribute().GetTimestamp(), Tp(0)) << "kept as given";

  auto feedback = std::make_unique<vorn::defs::M4Feedback::Payload>();
  // Builds the wire form: the float's bits are swapped as an integer, because a swapped pattern
  // held in a float could be a NaN whose bits change when copied. Value 0 is -7.0, bits
  // 0xC0E00000, sent as bytes C0 E0 00 00. Steps of 0.5 are exact, so the check below can use
  // equality.
  for (std::size_t i = 0; i < feedback->values_be.size(); ++i) {
    feedback->values_be[i] = boost::endian::native_to_big(std::bit_cast<std::uint32_t>(0.5f * float(i) - 7.0f));
  }
  auto capSens = std::make_unique<AoM4CapSensActDataSync>();
  capSens->SetData(*feedback, 9u, Tp(99));
  const auto& capRecord = capSens->GetAttribute().GetData();
  for (std::size_t i = 0; i < capRecord.payload.values.size(); ++i) {
    ASSERT_EQ(capRecord.payload.values[i], 0.5f * float(i) - 7.0f) << "value " << i;
  }
  EXPECT_EQ(capRecord.header.valid, 1);
  EXPECT_EQ(capSens->GetAttribute().GetTimestamp(), Tp(99));
}

// The source word combines the flag of the command with 0x0100, which is present when an applied
// time is given: flag 0x0400 with time 60 gives 0x0500, while flag 0x0800 with time 0 stays
// 0x0800. A zero flag clears the word but leaves the earlier values and applied time in the
// record.
TEST(AoOutputStreamDataSync, AppliedCommandSourceWord) {
  // The two ramps start at 1 and 100, so the first payload value tells which write the record
  // holds.
  const auto first = Ramp(vorn::defs::kM4AppliedSize, 1.0f);
  const auto second = Ramp(vorn::defs::kM4AppliedSize, 100.0f);
  using Span = std::span<const float, vorn::defs::kM4AppliedSize>;
  // One second write and the record expected after it. The values, appliedTime and flag fields are
  // its arguments; word, value0 and headerTime are the results.
  struct Case {
    const char* what;
    std::uint16_t previousWord;  // left by a first write with applied time 50 (0 for none)
    const std::vector<float>* values;
    std::int64_t appliedTime;
    std::uint16_t flag;
    std::uint16_t word;
    float value0;
    std::int64_t headerTime;
  };
  const Case cases[] = {
      {"flag and applied time", 0, &second, 60, 0x0400, 0x0500, 100.0f, 60},
      {"flag 0 keeps values and times", 0x0300, &second, 60, 0, 0x0000, 1.0f, 50},
      // After an invalid M4 answer (no applied time) the word names this command's source alone:
      // an earlier GZO/TEL word must not turn an INS command into OFF (0x0B00).
      {"zero applied time: the flag alone", 0x0300, &second, 0, 0x0800, 0x0800, 100.0f, 0},
      {"zero applied time after an INS word", 0x0900, &second, 0, 0x0200, 0x0200, 100.0f, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto slot = std::make_unique<AoM4SetpointAppliedDataSync>();
    // The mask removes the 0x0100 bit, which the slot adds again because the applied time 50 is
    // not zero: 0x0300 is passed as 0x0200 and 0x0900 as 0x0800.
    if (c.previousWord != 0) slot->SetData(Span(first.data(), first.size()), Tp(50), c.previousWord & 0x0E00, 1u, Tp(1));
    // Confirms the starting state, including the zero word of a slot without a first write;
    // without it a wrong setup could pass for a wrong second write.
    ASSERT_EQ(slot->GetAttribute().GetData().header.GetCmdSource(), c.previousWord);
    slot->SetData(Span(c.values->data(), c.values->size()), Tp(c.appliedTime), c.flag, 2u, Tp(0));
    const auto& record = slot->GetAttribute().GetData();
    EXPECT_EQ(record.header.GetCmdSource(), c.word);
    EXPECT_EQ(record.payload.values[0], c.value0);
    EXPECT_EQ(record.header.applied_time.ToTimePoint(), Tp(c.headerTime));
    // The first byte on the wire is the high one: word 0x0500 gives 0x05.
    EXPECT_EQ(record.header.cmd_source_be[0], c.word >> 8) << "the word is big-endian on the wire";
    EXPECT_NE(slot->GetAttribute().GetTimestamp(), Tp(0)) << "a zero timestamp becomes the time of the write";
  }
}

// In each control mode one of the three inputs sets the pace of the cycle. All three are written
// in every mode, and only the expected one may raise its ready flag; the other two still store
// their data for the cycle to use.
TEST(AoTasksDataSync, ExactlyOneInputStartsACycleInEachMode) {
  // The AO tasks thread's arrangement: three slots, their flags moved onto one synchronizer.
  auto ins = std::make_unique<AoTasksInsDataSync>(false);
  auto fs = std::make_unique<AoTasksFsDataSync>(false);
  auto hesp = std::make_unique<AoTasksHespDataSync>(false);
  // One synchronizer behind all three flags lets a single wait end on whichever input fires.
  auto shared = vorn::common::MakeSynchronizer(false);
  for (vorn::common::WaitSynchronizerFlagBase* flag :
       std::initializer_list<vorn::common::WaitSynchronizerFlagBase*>{ins.get(), fs.get(), hesp.get()}) {
    flag->ReplaceSynchronizer(shared);
  }
  auto payload = std::make_unique<vorn::defs::AoWavefrontCmdStream::Payload>();
  const auto values = Ramp(vorn::defs::kInsCmdSize, 1.0f);
  std::copy(values.begin(), values.end(), payload->values.begin());
  vorn::defs::AoWavefrontCmdStream::ExtInfo::Header valid;
  // Bit 0 is the valid bit of an instrument command.
  valid.flags = 1;
  auto hespCmd = std::make_unique<HespM4SetpointData>();
  hespCmd->command.fill(2.0f);

  struct Case {
    VornControlMode mode;
    bool ins, fs, hesp;
  };
  const Case cases[] = {
      {VornControlMode::TEL_DRIVEN, false, true, false},
      {VornControlMode::INS_DRIVEN_SEQUENTIAL, true, false, false},
      {VornControlMode::INS_DRIVEN_CASCADE, true, false, false},
      {VornControlMode::TEL_DRIVEN_WITH_HESP_TT, false, false, true},
      {VornControlMode::HIGH_ORDER_CASCADE, false, true, false},
      {VornControlMode::HIGH_ORDER_CASCADE_WITH_HESP_TT, false, false, true},
  };
  RunFlag running{1};
  for (const auto& c : cases) {
    SCOPED_TRACE(vorn::to_string(c.mode));
    // Lives for one pass of the loop, so the mode is back at its default before the next case sets
    // its own.
    TelescopeState state(c.mode);
    // An instrument command without its valid bit wakes nobody, whatever the mode.
    vorn::defs::AoWavefrontCmdStream::ExtInfo::Header invalid;
    // Every bit except bit 0 is set, which shows that the other bits do not make a command valid.
    invalid.flags = 0xFE;
    ins->SetData(*payload, invalid, 1u, Tp(1));
    EXPECT_FALSE(shared->IsAnyFlagReady());
    ins->SetData(*payload, valid, 1u, Tp(1));
    fs->SetData(0.1f, 0.2f, 1u, Tp(1));
    hesp->SetData(*hespCmd, 1u, Tp(1));
    EXPECT_EQ(ins->IsDataReady(), c.ins);
    EXPECT_EQ(fs->IsDataReady(), c.fs);
    EXPECT_EQ(hesp->IsDataReady(), c.hesp);
    // The flag is already up, so the wait should return at once; the 60 s are only a ceiling that
    // turns a missed wake into a failure instead of a hang.
    EXPECT_TRUE(shared->WaitUntil(Hirlo::now() + 60s, running));
    // Waiting does not consume the flag: it stays up until the consumer clears it.
    EXPECT_TRUE(shared->IsAnyFlagReady()) << "the shared wait must have ended on the input that fired";
    // Whatever triggered or not, every write stored its data and marked its slot.
    EXPECT_TRUE(ins->GetAttribute().IsNewData() && fs->GetAttribute().IsNewData() && hesp->GetAttribute().IsNewData());
    EXPECT_EQ(fs->GetAttribute().GetData(), (FloatVectorTT{0.1f, 0.2f}));
    EXPECT_EQ(hesp->GetAttribute().GetData().command[4865], 2.0f);
    // All three are cleared, not just the one that fired, because the new-data mark was set on
    // each and would carry over into the next mode.
    for (auto* slot : std::initializer_list<vorn::common::WaitSynchronizerFlagBase*>{ins.get(), fs.get(), hesp.get()}) {
      slot->ClearDataReady();
    }
    EXPECT_FALSE(shared->IsAnyFlagReady());
    EXPECT_FALSE(ins->GetAttribute().IsNewData() || fs->GetAttribute().IsNewData() || hesp->GetAttribute().IsNewData());
  }
}

// A command replaces the whole record only if its valid bit is set and an INS_DRIVEN mode is
// active. Otherwise only elements 0 and 1, the flags, the sample ID and the stamp are updated, and
// the rest keeps the earlier command.
TEST(AoTasksDataSync, InstrumentCommandIsTakenWholeOnlyWhenItDrives) {
  // An earlier valid command in mode 2 fills the record; the cases then write a second command.
  const auto firstValues = Ramp(vorn::defs::kInsCmdSize, 1.0f);
  const auto secondValues = Ramp(vorn::defs::kInsCmdSize, 1000.0f);
  struct Case {
    const char* what;
    VornControlMode mode;
    std::uint8_t flags;
    bool whole;
  };
  const Case cases[] = {
      {"mode 2, valid bit 0", VornControlMode::INS_DRIVEN_SEQUENTIAL, 0x02, false},
      {"mode 1, valid bit 1", VornControlMode::TEL_DRIVEN, 0x01, false},
      {"mode 3, valid bit 1", VornControlMode::INS_DRIVEN_CASCADE, 0x81, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto slot = std::make_unique<AoTasksInsDataSync>(false);
    auto payload = std::make_unique<vorn::defs::AoWavefrontCmdStream::Payload>();
    vorn::defs::AoWavefrontCmdStream::ExtInfo::Header header;
    {
      // The inner scope ends this state before the case's own is built, so its reset to the
      // defaults cannot overwrite the mode of the case.
      TelescopeState state(VornControlMode::INS_DRIVEN_SEQUENTIAL);
      std::copy(firstValues.begin(), firstValues.end(), payload->values.begin());
      header.flags = 1;
      slot->SetData(*payload, header, 1u, Tp(10));
      // Takes down the flag of the first write, so the ready check below speaks for the second
      // write alone.
      slot->ClearDataReady();
    }
    TelescopeState state(c.mode);
    std::copy(secondValues.begin(), secondValues.end(), payload->values.begin());
    header.flags = c.flags;
    slot->SetData(*payload, header, 2u, Tp(20));
    const auto& record = slot->GetAttribute().GetData();
    EXPECT_EQ(slot->IsDataReady(), c.whole);
    // The flags are those of the latest command even when most of the values are not.
    EXPECT_EQ(record.header_flags, c.flags);
    EXPECT_EQ(record.command[0], 1000.0f) << "the tip/tilt error is always current";
    EXPECT_EQ(record.command[1], 1001.0f);
    // Element 2 is the first one that may be held back: 1002 comes from the second ramp, 3 from
    // the first.
    EXPECT_EQ(record.command[2], c.whole ? 1002.0f : 3.0f);
    EXPECT_EQ(record.command[4867], c.whole ? 1000.0f + 4867 : 1.0f + 4867);
    // ID and stamp belong to the second write in every case, so they do not tell how old elements
    // 2 and up are.
    EXPECT_EQ(slot->GetAttribute().GetSampleId(), 2u);
    EXPECT_EQ(slot->GetAttribute().GetTimestamp(), Tp(20));
  }
}

// The ready flag is a state and not a counter: two writes before the consumer looks give one wake,
// and the consumer sees only the newest record. The mode is one in which the FS input fires.
TEST(AoTasksDataSync, TwoWritesBeforeTheConsumerRunsLeaveTheSecondRecordAndOneWake) {
  TelescopeState state(VornControlMode::HIGH_ORDER_CASCADE);
  AoTasksFsDataSync slot(false);
  RunFlag running{1};
  std::atomic<int> wakes{0};
  std::atomic<bool> consumed{false};
  FloatVectorTT seen{};
  // Both writes are finished before the thread starts, so the expected count of one wake does not
  // depend on scheduling.
  slot.SetData(1.0f, 1.0f, 1u, Tp(1));
  slot.SetData(2.0f, 2.0f, 2u, Tp(2));
  std::thread consumer([&, sync = slot.GetSynchronizer()] {
    while (sync->Wait(running)) {
      ++wakes;
      // The flag is cleared before the record is read. A write landing in between raises it again
      // and costs one extra wake; with the order reversed, that write's flag would be wiped and
      // its record could be missed.
      slot.ClearDataReady();
      // Readers take the record's mutex in shared mode, so a writer cannot change the record
      // halfway through the copy.
      std::shared_lock lock(slot.GetAttribute().GetMutex());
      seen = slot.GetAttribute().GetData();
      consumed = true;
    }
  });
  ASSERT_TRUE(vorn::testing::WaitFor([&] { return consumed.load(); }, 5000ms)) << "the consumer never woke";
  // Makes the consumer's Wait return false, which ends its loop. The join must come before seen is
  // read, since seen is a plain variable written by that thread.
  running = 0;
  consumer.join();
  EXPECT_EQ(wakes.load(), 1);
  EXPECT_EQ(seen, (FloatVectorTT{2.0f, 2.0f}));
}

// Registers each slot type under its default tag and compares the returned pointers pairwise. Two
// types that resolved to the same registry entry would show up as an equal pair.
TEST(DataSyncManager, EverySlotOfTheLibraryCanBeRegistered) {
  DataSyncManager::CreateInstance();
  auto& r = DataSyncManager::GetInstance();
  const bool busy = false;
  std::vector<std::shared_ptr<DataSync>> slots = {
      r.GetOrRegisterDataSync<HespCoefficientsDataSync>(HespCoefficientsDataSync::InstanceTag::kDefault, busy),
      r.GetOrRegisterDataSync<HespM4SetpointHespDataSync>(HespM4SetpointHespDataSync::InstanceTag::kDefault),
      r.GetOrRegisterDataSync<HespM4SetpointAppliedDataSync>(HespM4SetpointAppliedDataSync::InstanceTag::kDefault),
      r.GetOrRegisterDataSync<AoTasksHespDataSync>(AoTasksHespDataSync::InstanceTag::kDefault, busy),
      r.GetOrRegisterDataSync<AoTasksFsDataSync>(AoTasksFsDataSync::InstanceTag::kDefault, busy),
      r.GetOrRegisterDataSync<AoTasksInsDataSync>(AoTasksInsDataSync::InstanceTag::kDefault, busy),
      r.GetOrRegisterDataSync<FsRefDataSync>(FsRefDataSync::InstanceTag::kDefault),
      r.GetOrRegisterDataSync<AoM4CapSensActDataSync>(AoM4CapSensActDataSync::InstanceTag::kDefault),
      r.GetOrRegisterDataSync<AoM4SetpointAppliedDataSync>(AoM4SetpointAppliedDataSync::InstanceTag::kDefault),
      r.GetOrRegisterDataSync<AoM5PttActDataSync>(AoM5PttActDataSync::InstanceTag::kDefault),
      r.GetOrRegisterDataSync<AoFieldStabilizationU4DataSync>(AoFieldStabilizationU4DataSync::InstanceTag::kDefault),
      r.GetOrRegisterDataSync<AoOutputDataSync>(AoOutputDataSync::InstanceTag::kDefault, busy),
      r.GetOrRegisterDataSync<M4OutputDataSync>(M4OutputDataSync::InstanceTag::kDefault, busy),
      r.GetOrRegisterDataSync<M4InputDataSync>(M4InputDataSync::InstanceTag::kDefault, busy),
  };
  for (std::size_t i = 0; i < slots.size(); ++i) {
    for (std::size_t j = i + 1; j < slots.size(); ++j) EXPECT_NE(slots[i], slots[j]) << i << " and " << j;
  }
  // Replaces the registry again, so the slots registered here are not found by later tests in the
  // same process.
  DataSyncManager::CreateInstance();
}

TEST(M4DataSync, CommandIsCopiedMarkedValidAndKeepsItsSendInstant) {
  auto slot = std::make_unique<M4OutputDataSync>(false);
  EXPECT_EQ(slot->GetSendInterval(), 0ms) << "no grid until an M4 output is built";
  EXPECT_EQ(slot->GetSendOffset(), 0us);
  const auto command = Ramp(vorn::defs::M4_CMD_SIZE, -5.0f);
  const auto before = Hirlo::now();
  // The two times play different parts: Tp(123) is the send instant and must be stored untouched,
  // while Tp(0) is the sample's stamp and is replaced by the clock.
  slot->SetData(std::span<const float, vorn::defs::M4_CMD_SIZE>(command.data(), command.size()), Tp(123), 7u, Tp(0));
  EXPECT_TRUE(slot->IsDataReady()) << "every command wakes the M4 output";
  const auto& record = slot->GetAttribute().GetData();
  EXPECT_EQ(record.setpoint[0], -5.0f);
  EXPECT_EQ(record.setpoint[5351], -5.0f + 5351);
  EXPECT_EQ(record.valid, 1u);
  EXPECT_EQ(record.send_time, Tp(123));
  EXPECT_EQ(slot->GetAttribute().GetSampleId(), 7u);
  EXPECT_GE(slot->GetAttribute().GetTimestamp(), before) << "a zero timestamp becomes the time of the write";
}

// The answer carries its floats as big-endian words. The test fills every value and gives both
// halves of the tail field different contents, so a missing swap or a wrong half shows up.
TEST(M4DataSync, AnswerArrivesBigEndianAndIsStoredInHostOrder) {
  auto received = std::make_unique<vorn::defs::M4SetpointApplied::Payload>();
  for (std::size_t i = 0; i < received->values_be.size(); ++i) {
    received->values_be[i] = boost::endian::native_to_big(std::bit_cast<std::uint32_t>(0.25f * float(i) - 3.0f));
  }
  received->applied_time = Tp(987654321);
  received->unused.fill(0xFF);  // bytes 21416-21423: not read
  // Written as bytes so the wire order is the same on any host. Read as a 64-bit big-endian number
  // this is 0x0000000100000002: the low half is 2, and a record that took the high half would show
  // 1.
  const std::uint8_t tail[8] = {0, 0, 0, 1, 0, 0, 0, 2};
  std::memcpy(&received->tail_be, tail, sizeof(tail));

  auto slot = std::make_unique<M4InputDataSync>(false);
  slot->SetData(*received, 41u, Tp(55));
  const auto& record = slot->GetAttribute().GetData();
  for (std::size_t i = 0; i < record.setpoint.size(); ++i) ASSERT_EQ(record.setpoint[i], 0.25f * float(i) - 3.0f) << i;
  EXPECT_EQ(record.applied_time, Tp(987654321));
  EXPECT_EQ(record.tail, 2u) << "the low 32 bits of the big-endian field";
  EXPECT_EQ(slot->GetAttribute().GetSampleId(), 41u);
  EXPECT_EQ(slot->GetAttribute().GetTimestamp(), Tp(55)) << "the answer's own time stamp, kept";
  EXPECT_TRUE(slot->IsDataReady());
}

// TakeDataInPlace hands the record to a callback and returns true only if it was written since the
// last take. The ready flag alone is not enough, since it can be raised after its record has
// already been consumed.
TEST(M4DataSync, TakingInPlaceReadsEachWriteOnceAndSkipsAStaleReadyBit) {
  M4InputDataSync slot(false);
  // The contents do not matter here; the sample IDs tell the writes apart.
  auto received = std::make_unique<vorn::defs::M4SetpointApplied::Payload>();
  std::vector<vorn::defs::sample_id_t> seen;
  const auto read = [&](const M4SetpointAppliedData&, vorn::defs::sample_id_t id, const Hirlo::time_point&) {
    seen.push_back(id);
  };
  slot.SetData(*received, 1u, Tp(1));
  EXPECT_TRUE(slot.TakeDataInPlace(read));
  EXPECT_FALSE(slot.IsDataReady());
  // A writer that set its ready bit only after the consumer had read its record.
  slot.SetDataReady();
  EXPECT_FALSE(slot.TakeDataInPlace(read)) << "the record was already taken";
  // The refused take still lowers the flag; otherwise a consumer waiting on it would wake again
  // and again for nothing.
  EXPECT_FALSE(slot.IsDataReady());
  slot.SetData(*received, 2u, Tp(2));
  EXPECT_TRUE(slot.TakeDataInPlace(read));
  // ID 1 appears once although the slot was taken twice after that write, so the callback did not
  // run for the stale flag.
  EXPECT_EQ(seen, (std::vector<vorn::defs::sample_id_t>{1u, 2u}));
}

}  // namespace
}  // namespace vorn_streamDataSync_test
