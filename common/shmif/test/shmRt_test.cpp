/*
 * Drives the single-slot writer and reader endpoints against each other, partly across real
 * processes, and checks both what the calls return and what the segment's header and slot then
 * hold. A sample passes when the writer fills the slot and advances the write sequence, and a
 * reader copies it out and brings the consumed sequence level, which frees the slot. Tests that
 * use child processes order the steps through signals, because a send without an attached reader
 * succeeds and writes nothing. Each test makes its own ShmEnv, whose prefix goes into the segment
 * names.
 */
#include "shmif/shmRt.hpp"

#include "shmTestSupport.hpp"
#include "shmif/futex.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace vorn_shmRt_test {
namespace {

using namespace vorn::common::shmif;
using namespace std::chrono_literals;
using shmtest::Record;
using shmtest::ShmEnv;
using vorn::testing::ChildProcess;

namespace {

// Offsets of the segment format, as outside processes read them.
constexpr std::size_t kWriteSeq = 40, kWriterFutex = 48, kReaderFutex = 52, kReaderCount = 56, kUserCount = 60,
                      kConsumedSeq = 64, kDataSize = 72, kSlot = 80;

// Opens CreateOrOpenShm to the tests.
struct SegmentProbe : ShmBaseRT {
  using ShmBaseRT::CreateOrOpenShm;
};

// Loads the counter through an atomic_ref because the header is shared and a writer in another
// process may be advancing it meanwhile. It takes the common base class, so a reader endpoint can
// watch the sequence as well.
std::uint64_t WriteSeq(ShmBaseRT& e) { return std::atomic_ref<std::uint64_t>(e.Header()->write_seq).load(); }

}  // namespace

// The single slot makes the two sides alternate: a send waits until the previous record has been
// taken, so the reader must see 0, 1, 2 up to 199 with no gap and no repeat.
TEST(ShmRtExchange, WriterAndReaderProcessesExchangeRecordsIntact) {
  ShmEnv env;
  ShmIf registry;
  constexpr std::uint32_t kRecords = 200;
  // The reader attaches first: a writer without a reader writes nothing.
  ShmReaderRT reader(registry, "fs_in");
  ASSERT_TRUE(reader.IsValid());
  // The child builds a registry and writer of its own and detaches when the lambda returns. Exit
  // code 10 means that a record was not accepted within 5 s.
  ChildProcess writer([] {
    ShmIf reg;
    ShmWriterRT w(reg, "fs_in");
    for (std::uint32_t i = 0; i < kRecords; ++i) {
      if (!w.TimedSend(Record(160, i).data(), 5s)) return 10;
    }
    return 0;
  });
  std::vector<std::uint8_t> buffer(160);
  for (std::uint32_t i = 0; i < kRecords; ++i) {
    ASSERT_TRUE(reader.TimedReceive(buffer.data(), 5s)) << "reader saw " << i << " of " << kRecords << " records after 5 s";
    ASSERT_EQ(buffer, Record(160, i)) << "record " << i;
  }
  EXPECT_EQ(writer.Wait(10s), 0) << "writer process did not end cleanly";
}

TEST(ShmRtFormat, SegmentHasTheHeaderSizeAndPermissionsOfTheFormat) {
  ShmEnv env;
  ShmIf registry;
  auto writer = std::make_unique<ShmWriterRT>(registry, "fs_in");
  const std::string path = env.Path("fs_in");
  ASSERT_TRUE(shmtest::Exists(path)) << "no segment named prefix + topic";
  shmtest::RawSegment raw(path);
  // The file is the 80-byte header followed by one slot of the topic's data size, here 240 bytes
  // in all.
  EXPECT_EQ(raw.Size(), 160u + 80u);
  // Masking out 0660 leaves just the bits that must be clear: mode 0640 gives 0 and passes, while
  // 0644 leaves 04 and fails. The mode is not compared for equality, so a stricter one passes too.
  EXPECT_EQ(raw.Mode() & ~0660u, 0u) << "segment open beyond owner and group: " << std::oct << raw.Mode();
  EXPECT_EQ(raw.U64(kDataSize), 160u);
  EXPECT_EQ(raw.U64(kWriteSeq), 0u);
  EXPECT_EQ(raw.U64(kConsumedSeq), 0u);
  EXPECT_EQ(raw.U32(kReaderCount), 0u);
  EXPECT_EQ(raw.U32(kUserCount), 1u);

  EXPECT_TRUE(writer->TimedSend(Record(160, 1).data(), 0us)) << "with no reader a send succeeds";
  EXPECT_EQ(raw.U64(kWriteSeq), 0u) << "but writes nothing";

  {
    // The inner scope ends this reader's attachment while the writer lives on, so the counts
    // checked after it show the effect of the detach.
    ShmReaderRT reader(registry, "fs_in");
    EXPECT_EQ(raw.U32(kReaderCount), 1u);
    EXPECT_EQ(raw.U32(kUserCount), 2u) << "every attached endpoint is counted";

    // Each hand-off advances the wake word its peer waits on, so a wake cannot be lost.
    const std::uint32_t readerWord = raw.U32(kReaderFutex);
    // A zero time-out is enough, since both sequences are 0 and the slot is therefore free. The
    // wake word has to be read before this call, as the comparison below needs its earlier value.
    ASSERT_TRUE(writer->TimedSend(Record(160, 2).data(), 0us));
    EXPECT_EQ(raw.U64(kWriteSeq), 1u);
    EXPECT_EQ(raw.Bytes(kSlot, 160), Record(160, 2));
    EXPECT_NE(raw.U32(kReaderFutex), readerWord) << "send left the readers' wake word unchanged";

    const std::uint32_t writerWord = raw.U32(kWriterFutex);
    std::vector<std::uint8_t> buffer(160);
    ASSERT_TRUE(reader.TimedReceive(buffer.data(), 0us));
    EXPECT_EQ(raw.U64(kConsumedSeq), 1u);
    EXPECT_NE(raw.U32(kWriterFutex), writerWord) << "receive left the writer's wake word unchanged";
    EXPECT_TRUE(writer->TimedSend(Record(160, 3).data(), 0us)) << "a consumed slot takes the next sample at once";
  }
  EXPECT_EQ(raw.U32(kReaderCount), 0u);
  EXPECT_EQ(raw.U32(kUserCount), 1u);
  // This takes the user count from 1 to 0, which removes the name. The raw view does not hold the
  // segment back: it was already open when the count read 1 for the writer alone.
  writer.reset();
  EXPECT_FALSE(shmtest::Exists(path)) << "the last endpoint leaves the name behind";
}

// With the write sequence at 1 and the consumed sequence at 0 the slot is occupied, so a further
// send has to fail without touching it. The reader sits in another process and stays attached
// throughout.
TEST(ShmRtSend, AnUnconsumedSlotMakesTheNextSendFailAfterItsTimeout) {
  ShmEnv env;
  ShmIf registry;
  ShmWriterRT writer(registry, "fs_in");
  shmtest::Signal attached, done;
  ChildProcess reader([&] {
    ShmIf reg;
    ShmReaderRT r(reg, "fs_in");
    attached.Raise();
    done.Wait(30s);  // attached and never receiving
    return 0;
  });
  ASSERT_TRUE(attached.Wait(5s)) << "reader process did not attach within 5 s";

  EXPECT_TRUE(writer.TimedSend(Record(160, 1).data(), 1000us));
  struct Case {
    const char* what;
    std::chrono::microseconds timeout;
  };
  // Zero and negative time-outs must mean one attempt without waiting; a negative value taken as
  // unlimited or as a huge unsigned number would hang the test.
  for (const Case& c : {Case{"1000 us", 1000us}, Case{"zero", 0us}, Case{"negative", -5us}}) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(writer.TimedSend(Record(160, 2).data(), c.timeout));
  }
  EXPECT_EQ(WriteSeq(writer), 1u);
  shmtest::RawSegment raw(env.Path("fs_in"));
  EXPECT_EQ(raw.Bytes(kSlot, 160), Record(160, 1)) << "the unconsumed sample was overwritten";
  // Has to come before the wait below: the child otherwise stays in its own 30 s wait, longer than
  // the 5 s allowed for its exit.
  done.Raise();
  EXPECT_EQ(reader.Wait(5s), 0);
}

// Walks one writer through the three results in turn. TimedSend folds two of them together,
// returning true for both a written sample and a missing reader, so a caller that must know
// whether data was placed needs TimedWrite.
TEST(ShmRtSend, TimedWriteTellsAWrittenSampleFromOneWithoutReaderOrTimedOut) {
  ShmEnv env;
  ShmIf registry;
  ShmWriterRT writer(registry, "unit_test");
  using R = ShmWriterRT::WriteResult;
  EXPECT_EQ(writer.TimedWrite(Record(56, 1).data(), 1000us), R::kNoReader);
  EXPECT_EQ(WriteSeq(writer), 0u) << "a sample without reader was written";
  auto reader = std::make_unique<ShmReaderRT>(registry, "unit_test");
  EXPECT_EQ(writer.TimedWrite(Record(56, 2).data(), 0us), R::kWritten);
  EXPECT_EQ(writer.TimedWrite(Record(56, 3).data(), 1000us), R::kTimedOut);
  EXPECT_FALSE(writer.TimedSend(Record(56, 3).data(), 0us));
  // The reader leaves with sample 2 still in the slot. The next write must report the missing
  // reader and not a time-out, and the sequence stays at 1 because just one of the four writes was
  // placed.
  reader.reset();
  EXPECT_EQ(writer.TimedWrite(Record(56, 4).data(), 0us), R::kNoReader);
  EXPECT_TRUE(writer.TimedSend(Record(56, 4).data(), 0us)) << "TimedSend counts a send without reader as done";
  EXPECT_EQ(WriteSeq(writer), 1u);
}

// A reader remembers the last sequence it took. Both empty receives leave it at 0, the real one
// moves it to 1, and as the write sequence is then also 1, the last call finds nothing new.
TEST(ShmRtReceive, NothingNewReturnsFalseAndKeepsThePosition) {
  ShmEnv env;
  ShmIf registry;
  ShmWriterRT writer(registry, "unit_test");
  ShmReaderRT reader(registry, "unit_test");
  std::vector<std::uint8_t> buffer(56);
  EXPECT_FALSE(reader.TimedReceive(buffer.data(), 0us));
  EXPECT_FALSE(reader.TimedReceive(buffer.data(), 1000us));
  EXPECT_EQ(reader.LastSeq(), 0u);
  ASSERT_TRUE(writer.TimedSend(Record(56, 7).data(), 0us));
  ASSERT_TRUE(reader.TimedReceive(buffer.data(), 0us));
  EXPECT_EQ(buffer, Record(56, 7));
  EXPECT_EQ(reader.LastSeq(), 1u);
  EXPECT_FALSE(reader.TimedReceive(buffer.data(), 0us)) << "a sample is taken once";
}

TEST(ShmRtSend, AReaderLeavingWakesTheWaitingWriter) {
  ShmEnv env;
  ShmIf registry;
  ShmWriterRT writer(registry, "fs_in");
  shmtest::Signal attached;
  ChildProcess reader([&] {
    ShmIf reg;
    ShmReaderRT r(reg, "fs_in");
    attached.Raise();
    // Leave once the first sample is in the slot, without taking it.
    return vorn::testing::WaitFor([&] { return WriteSeq(r) == 1; }, 10s) ? 0 : 1;
  });
  ASSERT_TRUE(attached.Wait(5s)) << "reader process did not attach within 5 s";
  ASSERT_TRUE(writer.TimedSend(Record(160, 1).data(), 0us));
  // True here does not prove that a sample was written: the send also succeeds because the last
  // reader has gone, which is why the sequence is checked next. The result is the same whether the
  // reader leaves before this call or during its wait; a missed wake would use up the 30 s and
  // return false.
  EXPECT_TRUE(writer.TimedSend(Record(160, 2).data(), 30s)) << "writer not released by the leaving reader";
  EXPECT_EQ(WriteSeq(writer), 1u) << "nothing is written once no reader is attached";
  EXPECT_EQ(reader.Wait(5s), 0);
}

// Both the file length and the data size stored in the header must match the topic, for either
// kind of endpoint. The third case has the right 240 bytes but stores 24, so a check of the length
// alone would let it through.
TEST(ShmRtOpen, ASegmentOfAnotherSizeIsRefusedAndLeftInPlace) {
  struct Case {
    const char* what;
    std::size_t fileBytes;
    std::uint64_t storedDataSize;
    bool asReader;
  };
  const Case cases[] = {
      {"24-byte segment, writer", 24 + 80, 24, false},
      {"24-byte segment, reader", 24 + 80, 24, true},
      {"right length, other data size", 160 + 80, 24, false},
      {"shorter than a header", 40, 0, true},
  };
  ShmEnv env;
  ShmIf registry;
  const std::string name = env.Prefix() + "fs_in";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // As an outside process would have left it.
    const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(c.fileBytes)), 0);
    // The 40-byte case has no room for these fields. Writing at offsets 60 and 72 would lengthen
    // the file to 80 bytes, and it would no longer be shorter than a header.
    if (c.fileBytes >= 80) {
      const std::uint64_t header[] = {c.storedDataSize};
      const std::uint32_t users = 1;
      ASSERT_EQ(pwrite(fd, header, 8, kDataSize), 8);
      ASSERT_EQ(pwrite(fd, &users, 4, kUserCount), 4);
    }
    close(fd);
    const auto before = shmtest::RawSegment(env.Path("fs_in")).Bytes(0, c.fileBytes);
    try {
      if (c.asReader) {
        ShmReaderRT r(registry, "fs_in");
      } else {
        ShmWriterRT w(registry, "fs_in");
      }
      ADD_FAILURE() << "opened";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Data size mismatch in shared memory");
    }
    ASSERT_TRUE(shmtest::Exists(env.Path("fs_in"))) << "the refused segment was removed";
    shmtest::RawSegment after(env.Path("fs_in"));
    EXPECT_EQ(after.Size(), c.fileBytes);
    EXPECT_EQ(after.Bytes(0, c.fileBytes), before) << "the refused segment was changed";
    // The cases share one name and create it with O_EXCL, so a file left here would make the next
    // case fail at its shm_open.
    shm_unlink(name.c_str());
  }
}

// Topic errors are the caller's and come as invalid_argument with a fixed text; a failure of the
// system call comes as runtime_error.
TEST(ShmRtOpen, RefusesTopicsThatAreNoSegmentsAndReportsSystemFailures) {
  ShmEnv env;
  ShmIf registry;
  struct KindCase {
    const char* topic;
    const char* text;
  };
  const KindCase kinds[] = {
      {"vorn_telemetry_queue", "Shared-memory topic 'vorn_telemetry_queue' is a message queue, not a single-slot segment"},
      {"no_such_topic", "Shared-memory topic 'no_such_topic' is not in the topic table"},
  };
  for (const auto& c : kinds) {
    SCOPED_TRACE(c.topic);
    try {
      ShmWriterRT w(registry, c.topic);
      ADD_FAILURE() << "writer opened";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
    EXPECT_THROW(ShmReaderRT(registry, c.topic), std::invalid_argument);
  }

  // A name the system refuses (a slash inside it).
  SegmentProbe probe;
  try {
    // Calls the creation step directly with a prefix of the test's choosing, which the endpoint
    // constructors used here do not take.
    probe.CreateOrOpenShm("no/such/", "fs_in", 160);
    ADD_FAILURE() << "created";
  } catch (const std::runtime_error& e) {
    // Searching backwards from position 0 can match at the start alone, so this is a starts-with
    // test. The rest of the message is left open.
    EXPECT_EQ(std::string(e.what()).rfind("Failed to create/open shared memory: ", 0), 0u) << e.what();
  }
  EXPECT_FALSE(probe.IsValid());
}

// A peer that restarts while the other end runs must find the segment the other end still uses.
TEST(ShmRtLifetime, APeerRestartingWhileTheOtherRunsFindsTheSameSegment) {
  ShmEnv env;
  {
    SCOPED_TRACE("reader restarts, writer runs");
    ShmIf registry;
    ShmWriterRT writer(registry, "fs_out");
    for (std::uint32_t round = 1; round <= 2; ++round) {
      shmtest::Signal attached;
      ChildProcess reader([&] {
        ShmIf reg;
        ShmReaderRT r(reg, "fs_out");
        attached.Raise();
        std::vector<std::uint8_t> buffer(152);
        if (!r.TimedReceive(buffer.data(), 10s)) return 1;
        return buffer == Record(152, round) ? 0 : 2;
      });
      // Sending before the reader is attached would return true with nothing written, and the
      // child would then wait in vain and exit with 1.
      ASSERT_TRUE(attached.Wait(5s)) << "reader " << round << " did not attach within 5 s";
      ASSERT_TRUE(writer.TimedSend(Record(152, round).data(), 5s));
      EXPECT_EQ(reader.Wait(15s), 0) << "reader " << round << " (1: nothing within 10 s, 2: wrong bytes)";
      EXPECT_TRUE(shmtest::Exists(env.Path("fs_out"))) << "the leaving reader removed the writer's segment";
    }
  }
  {
    SCOPED_TRACE("writer restarts, reader runs");
    ShmIf registry;
    ShmReaderRT reader(registry, "hesp_out");
    // The reader keeps its position from the first round, so the second writer has to carry on
    // from the sequence in the segment, 1 to 2. Starting over at 1 would look like the sample
    // already taken.
    for (std::uint32_t round = 1; round <= 2; ++round) {
      ChildProcess writer([&] {
        ShmIf reg;
        ShmWriterRT w(reg, "hesp_out");
        return w.TimedSend(Record(256, round).data(), 5s) ? 0 : 1;
      });
      std::vector<std::uint8_t> buffer(256);
      ASSERT_TRUE(reader.TimedReceive(buffer.data(), 10s)) << "reader saw nothing from writer " << round << " in 10 s";
      EXPECT_EQ(buffer, Record(256, round));
      EXPECT_EQ(writer.Wait(5s), 0);
      EXPECT_TRUE(shmtest::Exists(env.Path("hesp_out"))) << "the leaving writer removed the reader's segment";
    }
  }
}

TEST(ShmRtLifetime, ASampleThatNoAttachedReaderWillTakeDoesNotBlockTheWriter) {
  ShmEnv env;
  ShmIf registry;
  std::vector<std::uint8_t> buffer(56);
  {
    SCOPED_TRACE("the only reader leaves with a sample pending");
    ShmWriterRT writer(registry, "unit_test");
    auto first = std::make_unique<ShmReaderRT>(registry, "unit_test");
    ASSERT_TRUE(writer.TimedSend(Record(56, 1).data(), 0us));
    // Leaving must free the slot although sample 1 was not taken. Otherwise the zero time-out send
    // below would fail, or the second reader would receive a sample from before it attached.
    first.reset();
    ShmReaderRT second(registry, "unit_test");
    EXPECT_TRUE(writer.TimedSend(Record(56, 2).data(), 0us)) << "writer still blocked by the departed reader's sample";
    ASSERT_TRUE(second.TimedReceive(buffer.data(), 0us));
    EXPECT_EQ(buffer, Record(56, 2));
  }
  {
    SCOPED_TRACE("one of two readers leaves behind the other");
    ShmWriterRT writer(registry, "unit_test_out");
    ShmReaderRT keeps(registry, "unit_test_out");
    auto leaves = std::make_unique<ShmReaderRT>(registry, "unit_test_out");
    ASSERT_TRUE(writer.TimedSend(Record(56, 1).data(), 0us));
    ASSERT_TRUE(keeps.TimedReceive(buffer.data(), 0us));
    // This reader took nothing, so its own position lags behind the consumed sequence of 1. If its
    // detach stored that older position, the slot would look occupied again and the next send
    // would fail.
    leaves.reset();
    EXPECT_TRUE(writer.TimedSend(Record(56, 2).data(), 0us)) << "the leaving reader took the consumed sequence back";
    ASSERT_TRUE(keeps.TimedReceive(buffer.data(), 0us));
    EXPECT_EQ(buffer, Record(56, 2));
  }
}

TEST(ShmRtLifetime, AReaderCreatingTheSegmentIsJoinedByALaterWriter) {
  ShmEnv env;
  ShmIf registry;
  ShmReaderRT reader(registry, "pfs_in");
  shmtest::RawSegment raw(env.Path("pfs_in"));
  // Taken before the writer process starts and compared after it has ended, so a change made by
  // its attach or its detach shows up, unless the two cancel out.
  const std::uint32_t readers = raw.U32(kReaderCount);
  ChildProcess writer([] {
    ShmIf reg;
    ShmWriterRT w(reg, "pfs_in");
    return w.TimedSend(Record(144, 5).data(), 5s) ? 0 : 1;
  });
  std::vector<std::uint8_t> buffer(144);
  ASSERT_TRUE(reader.TimedReceive(buffer.data(), 10s)) << "reader saw nothing from the later writer in 10 s";
  EXPECT_EQ(buffer, Record(144, 5));
  EXPECT_EQ(writer.Wait(5s), 0);
  EXPECT_EQ(raw.U32(kReaderCount), readers) << "the writer changed the reader count";
}

// Covers the gap between reading a wake word and going to sleep on it. The word moves on from the
// 0 that was seen, so waiting on 0 returns at once instead of sleeping 2 s through a wake already
// sent; with the current value and no time left, the wait times out.
TEST(Futex, AWaitWithAStaleValueReturnsAtOnce) {
  std::uint32_t word = 0;
  const std::uint32_t seen = word;
  AdvanceAndWake(&word, kWakeAll);
  EXPECT_EQ(FutexWait(&word, seen, 2s), FutexWaitResult::kValueChanged);
  EXPECT_EQ(FutexWait(&word, word, 0ns), FutexWaitResult::kTimedOut);
}

// A reader that joins while another reader has a sample pending leaves that sample in the slot: the
// writer does not overwrite it before a reader has taken it.
TEST(ShmRtLifetime, AReaderJoiningAnotherKeepsThatReadersPendingSample) {
  ShmEnv env;
  ShmIf registry;
  ShmWriterRT writer(registry, "fs_in");
  shmtest::Signal firstAttached, take, secondAttached, done;
  ChildProcess first([&] {
    ShmIf reg;
    ShmReaderRT r(reg, "fs_in");
    firstAttached.Raise();
    if (!take.Wait(10s)) return 1;
    std::vector<std::uint8_t> buffer(160);
    if (!r.TimedReceive(buffer.data(), 5s)) return 2;
    return buffer == Record(160, 1) ? 0 : 3;
  });
  ASSERT_TRUE(firstAttached.Wait(5s)) << "first reader did not attach within 5 s";
  ASSERT_TRUE(writer.TimedSend(Record(160, 1).data(), 0us));
  // Attaches while sample 1 is pending and receives nothing itself, so the reader count alone
  // changes. An attach that marked the pending sample as consumed would free the slot too early.
  ChildProcess second([&] {
    ShmIf reg;
    ShmReaderRT r(reg, "fs_in");
    secondAttached.Raise();
    done.Wait(10s);
    return 0;
  });
  ASSERT_TRUE(secondAttached.Wait(5s)) << "second reader did not attach within 5 s";

  EXPECT_FALSE(writer.TimedSend(Record(160, 2).data(), 0us)) << "the sample pending for the first reader was overwritten";
  EXPECT_EQ(shmtest::RawSegment(env.Path("fs_in")).Bytes(kSlot, 160), Record(160, 1));
  take.Raise();
  EXPECT_EQ(first.Wait(10s), 0) << "first reader: 2 nothing within 5 s, 3 not its pending sample";
  // One reader taking the sample is enough to free the slot: the second is still attached and has
  // not received anything.
  EXPECT_TRUE(writer.TimedSend(Record(160, 2).data(), 5s)) << "taken, the slot takes the next sample";
  done.Raise();
  EXPECT_EQ(second.Wait(5s), 0);
}

// A peer that keeps no user record (an outside controller) and is killed without detaching stays
// counted: once a sample is pending, every send waits out its time-out and places nothing, until a
// new reader attaches, joins the stale count and takes the pending sample. Its counts outlive our
// endpoints, and so does the segment.
TEST(ShmRtLifetime, AnOutsideReaderKilledStaysCountedUntilANewReaderTakesThePendingSample) {
  ShmEnv env;
  ShmIf registry;
  auto writer = std::make_unique<ShmWriterRT>(registry, "unit_test_in");
  shmtest::Signal attached;
  ChildProcess doomed([&] {
    // Attaches through the test helper instead of a ShmReaderRT, so the endpoint code adds no user
    // record entry for this process that a later attach could use to count it out.
    shmtest::AttachAsOutsidePeer("/" + env.Prefix() + "unit_test_in", true);
    attached.Raise();
    pause();  // killed below, attached for good in the header
    return 0;
  });
  ASSERT_TRUE(attached.Wait(5s)) << "reader process did not attach within 5 s";
  doomed.Kill(SIGKILL);
  doomed.Wait(5s);
  ASSERT_EQ(doomed.Signal(), SIGKILL);

  ASSERT_TRUE(writer->TimedSend(Record(56, 1).data(), 0us)) << "the killed reader still counts: the sample is placed";
  for (auto timeout : {0us, 1000us, 2000us}) {
    SCOPED_TRACE(timeout.count());
    EXPECT_FALSE(writer->TimedSend(Record(56, 2).data(), timeout)) << "the pending sample was overwritten";
  }
  EXPECT_EQ(WriteSeq(*writer), 1u);

  // Exit codes 1 and 2 concern the stale sample, 3 and 4 the one after it. Taking the first frees
  // the slot, which lets the parent's waiting send go through and supplies the second.
  ChildProcess next([] {
    ShmIf reg;
    ShmReaderRT r(reg, "unit_test_in");
    std::vector<std::uint8_t> buffer(56);
    if (!r.TimedReceive(buffer.data(), 5s)) return 1;
    if (buffer != Record(56, 1)) return 2;
    if (!r.TimedReceive(buffer.data(), 5s)) return 3;
    return buffer == Record(56, 2) ? 0 : 4;
  });
  EXPECT_TRUE(writer->TimedSend(Record(56, 2).data(), 10s)) << "the writer did not recover once a new reader attached";
  EXPECT_EQ(next.Wait(15s), 0) << "new reader: 1 did not get the pending sample within 5 s, 3 nor the next one, 2/4 other bytes";
  // The user count drops from 2 to 1, not to 0, because the killed peer is still in it, so this
  // detach must leave the segment in place.
  writer.reset();
  ASSERT_TRUE(shmtest::Exists(env.Path("unit_test_in"))) << "the outside reader's segment was removed under it";
  shmtest::RawSegment raw(env.Path("unit_test_in"));
  EXPECT_EQ(raw.U32(kUserCount), 1u) << "the outside reader's count was taken away";
  EXPECT_EQ(raw.U32(kReaderCount), 1u) << "the outside reader's count was taken away";
}

}  // namespace
}  // namespace vorn_shmRt_test
