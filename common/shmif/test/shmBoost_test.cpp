/*
 * Runs the Boost queue reader and writer against real shared-memory queues and checks their
 * capacity, timeouts, lifetime across processes, permissions and errors. Most tests send records
 * built from an index, so a receiver can rebuild the expected bytes and tell loss, damage and
 * reordering apart. Where a second process matters, a ChildProcess lambda opens its own ShmIf and
 * endpoint and reports through its exit code, which the parent reads with Wait. Queues outlast the
 * endpoints that made them, so the tests also depend on who opens first and on explicit removal by
 * prefix.
 */
#include "shmif/shmBoost.hpp"

#include "shmTestSupport.hpp"

#include <gtest/gtest.h>
#include <signal.h>

namespace vorn_shmBoost_test {
namespace {

using namespace vorn::common::shmif;
using namespace std::chrono_literals;
using shmtest::Record;
using shmtest::ShmEnv;
using vorn::testing::ChildProcess;
namespace bip = boost::interprocess;

namespace {

// Opens CreateOrOpenBoost to the tests.
struct QueueProbe : ShmBaseBoost {
  using ShmBaseBoost::CreateOrOpenBoost;
};

// Receives until a receive brings nothing; the indices of the records received.
std::vector<std::uint32_t> Drain(ShmReaderBoost& reader) {
  std::vector<std::uint32_t> indices;
  std::vector<std::uint8_t> buffer(reader.MessageSize());
  // A false return ends the loop, and a message of another length also gives false, so Drain suits
  // queues that hold full-length messages.
  while (reader.TimedReceive(buffer.data(), 0us)) {
    std::uint32_t index = 0;
    std::memcpy(&index, buffer.data(), sizeof(index));
    // The index read from the first four bytes rebuilds the whole expected record, so damage
    // behind the index shows too. EXPECT is needed here because ASSERT cannot be used in a
    // function that returns a value.
    EXPECT_EQ(buffer, Record(reader.MessageSize(), index)) << "message " << index << " damaged";
    indices.push_back(index);
  }
  return indices;
}

// Half-open: Range(1, 101) gives the 100 values 1 to 100, and from >= to gives an empty vector.
std::vector<std::uint32_t> Range(std::uint32_t from, std::uint32_t to) {
  std::vector<std::uint32_t> v;
  for (std::uint32_t i = from; i < to; ++i) v.push_back(i);
  return v;
}

}  // namespace

TEST(ShmQueue, KeepsItsFirstHundredMessagesInOrder) {
  ShmEnv env;
  ShmIf registry;
  // The reader stays open while the child sends but takes nothing until the child has ended, so
  // the 100 messages pile up.
  ShmReaderBoost reader(registry, "zarn_telem");
  ASSERT_TRUE(reader.IsValid());
  ChildProcess writer([] {
    ShmIf reg;
    ShmWriterBoost w(reg, "zarn_telem");
    for (std::uint32_t i = 0; i < 100; ++i) {
      if (!w.TrySend(Record(48, i).data())) return 10;
    }
    return w.TrySend(Record(48, 100).data()) ? 11 : 0;  // the 101st finds the queue full
  });
  ASSERT_EQ(writer.Wait(10s), 0) << "10: a message of the first 100 was refused, 11: the 101st was taken";

  std::vector<std::uint8_t> buffer(48);
  ASSERT_TRUE(reader.TimedReceive(buffer.data(), 0us));
  EXPECT_EQ(buffer, Record(48, 0));
  ShmWriterBoost writer2(registry, "zarn_telem");
  EXPECT_TRUE(writer2.TrySend(Record(48, 100).data())) << "a receive makes room for one message";
  EXPECT_FALSE(writer2.TrySend(Record(48, 101).data()));
  // Message 0 was received above and 101 was refused, which leaves 1 to 99 from the child and then
  // 100 from writer2.
  EXPECT_EQ(Drain(reader), Range(1, 101));
}

TEST(ShmQueue, TimedReceiveOnAnEmptyQueueReturnsFalse) {
  ShmEnv env;
  ShmIf registry;
  ShmReaderBoost reader(registry, "fs_in_telem");
  std::vector<std::uint8_t> buffer(176);
  // The values cover a plain poll, a wait below one millisecond and one that is not a whole number
  // of milliseconds. The result is checked, not the time taken.
  for (auto timeout : {0us, 500us, 2500us}) {
    SCOPED_TRACE(timeout.count());
    EXPECT_FALSE(reader.TimedReceive(buffer.data(), timeout));
  }
}

// A queue's name outlives the restart of every endpoint, the creator's included (whether it leaves
// cleanly or is killed): the restarted endpoint finds the queue its live peer still uses, with what
// was sent meanwhile. Only the owner of the topic set removes its queues.
TEST(ShmQueue, ANameOutlivesEveryEndpointUntilTheOwnerRemovesItsQueues) {
  struct Case {
    const char* what;
    bool creatorReads;  // the creator is the reader (else a short-lived sender that creates the queue)
    bool killed;        // the creator ends with kill -9 instead of leaving
  };
  const Case cases[] = {
      {"the creating reader leaves and restarts while a sender runs", true, false},
      {"the creating reader is killed and restarts while a sender runs", true, true},
      {"a creating sender leaves before the long-lived reader, and another sender comes", false, false},
      {"a creating sender is killed before the long-lived reader, and another sender comes", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ShmEnv env;
    ShmIf registry;
    const std::string path = env.Path("hesp_out_telem");
    // Both signals must exist before the child starts, because its lambda uses them by reference.
    shmtest::Signal created, leave;
    ChildProcess creator([&] {
      ShmIf reg;
      if (c.creatorReads) {
        ShmReaderBoost r(reg, "hesp_out_telem");
        created.Raise();
        // Keeps the endpoint open until SIGKILL arrives, so its destructor never runs. In the
        // clean cases the wait below holds the endpoint open until the parent has opened its own.
        if (c.killed) pause();
        leave.Wait(10s);
        return 0;
      }
      ShmWriterBoost w(reg, "hesp_out_telem");
      // Sent before created is raised, so record 1 is already queued when the parent opens its
      // reader.
      if (!w.TrySend(Record(272, 1).data())) return 1;
      created.Raise();
      if (c.killed) pause();
      leave.Wait(10s);
      return 0;
    });
    ASSERT_TRUE(created.Wait(5s)) << "the creating process did not open the queue within 5 s";
    ASSERT_TRUE(shmtest::Exists(path));
    if (c.creatorReads) {
      // Opened while the creator is still attached, so that the two endpoints overlap as live
      // peers before the creator goes.
      ShmWriterBoost writer(registry, "hesp_out_telem");
      if (c.killed) creator.Kill(SIGKILL);
      leave.Raise();
      // The creator must have ended before the next send, or the record would not be sent while
      // the reader is away. The result is not checked because the killed cases pass here too.
      creator.Wait(5s);
      ASSERT_TRUE(writer.TrySend(Record(272, 1).data())) << "sent while the reader is away";
      ChildProcess restarted([] {
        ShmIf reg;
        ShmReaderBoost r(reg, "hesp_out_telem");
        std::vector<std::uint8_t> buffer(272);
        // Record 1 is already waiting, while record 2 may be sent before or after this process
        // opens the queue, hence the timed waits.
        if (!r.TimedReceive(buffer.data(), 5s)) return 1;
        if (buffer != Record(272, 1)) return 2;
        if (!r.TimedReceive(buffer.data(), 5s)) return 3;
        return buffer == Record(272, 2) ? 0 : 4;
      });
      ASSERT_TRUE(writer.TrySend(Record(272, 2).data())) << "sent while the reader is back";
      EXPECT_EQ(restarted.Wait(15s), 0) << "restarted reader: 1/3 nothing from the running sender within 5 s "
                                           "(it found another queue), 2/4 other bytes";
    } else {
      ShmReaderBoost reader(registry, "hesp_out_telem");
      if (c.killed) creator.Kill(SIGKILL);
      leave.Raise();
      creator.Wait(5s);
      ChildProcess next([] {
        ShmIf reg;
        ShmWriterBoost w(reg, "hesp_out_telem");
        return w.TrySend(Record(272, 2).data()) ? 0 : 1;
      });
      ASSERT_EQ(next.Wait(10s), 0);
      // Record 1 comes from the creator that is gone and record 2 from its successor, so both must
      // have used the queue this reader holds.
      EXPECT_EQ(Drain(reader), (std::vector<std::uint32_t>{1, 2}))
          << "the reader lost what the senders sent into a queue it no longer shares";
    }
    EXPECT_TRUE(shmtest::Exists(path)) << "an endpoint removed the queue";

    EXPECT_GE(ShmIf::RemoveQueues(env.Prefix()), 1u);
    EXPECT_FALSE(shmtest::Exists(path)) << "the owner's removal left the queue";
    ShmWriterBoost fresh(registry, "hesp_out_telem");
    ShmReaderBoost reader(registry, "hesp_out_telem");
    EXPECT_TRUE(Drain(reader).empty()) << "a queue made after the removal starts empty";
  }
}

TEST(ShmQueue, AnOwnerOfSomeQueuesOfAPrefixRemovesOnlyThose) {
  ShmEnv env;
  ShmIf registry;
  {
    // The block closes both writers before the removal; their queues stay behind under their
    // names.
    ShmWriterBoost owned(registry, "zarn_telem");
    ShmWriterBoost other(registry, "telif_cmd");
  }
  // vorn_state is a segment topic and test_cmd a queue that does not exist: neither is counted.
  EXPECT_EQ(ShmIf::RemoveQueues(env.Prefix(), {"zarn_telem", "vorn_state", "test_cmd"}), 1u);
  EXPECT_FALSE(shmtest::Exists(env.Path("zarn_telem")));
  EXPECT_TRUE(shmtest::Exists(env.Path("telif_cmd"))) << "a queue the caller does not list was removed";
  // Without a list the call covers the prefix, and the count of 1 shows that the listed removal
  // left just telif_cmd.
  EXPECT_EQ(ShmIf::RemoveQueues(env.Prefix()), 1u);
  EXPECT_FALSE(shmtest::Exists(env.Path("telif_cmd")));
}

TEST(ShmQueue, IsCreatedForOwnerAndGroupOnly) {
  ShmEnv env;
  ShmIf registry;
  ShmWriterBoost writer(registry, "vorn_telemetry_queue");
  struct stat st {};
  ASSERT_EQ(stat(env.Path("vorn_telemetry_queue").c_str(), &st), 0);
  // The exact comparison also fails when the umask takes bits away: 022 would turn 0660 into 0640.
  EXPECT_EQ(st.st_mode & 07777, 0660u) << std::oct << (st.st_mode & 07777);
}

TEST(ShmQueue, MessagesOfAnotherLengthAreTakenAndReportedAsFalse) {
  ShmEnv env;
  ShmIf registry;
  ShmReaderBoost reader(registry, "zarn_telem");
  // Goes to the queue by its full name, past the writer, whose TrySend takes no length. open_only
  // needs the queue to exist, so the reader comes first.
  bip::message_queue raw(bip::open_only, (env.Prefix() + "zarn_telem").c_str());
  const auto shortMsg = Record(20, 9);
  // Both messages have priority 0, which makes Boost deliver them in the order sent: the 20-byte
  // one is met first.
  ASSERT_TRUE(raw.try_send(shortMsg.data(), shortMsg.size(), 0));
  ASSERT_TRUE(raw.try_send(Record(48, 10).data(), 48, 0));
  std::vector<std::uint8_t> buffer(48);
  EXPECT_FALSE(reader.TimedReceive(buffer.data(), 0us));
  ASSERT_TRUE(reader.TimedReceive(buffer.data(), 0us)) << "the short message was not taken";
  EXPECT_EQ(buffer, Record(48, 10));
}

TEST(ShmQueue, ErrorTexts) {
  ShmEnv env;
  ShmIf registry;
  struct KindCase {
    const char* topic;
    const char* text;
  };
  const KindCase kinds[] = {
      {"fs_in", "Shared-memory topic 'fs_in' is a single-slot segment, not a message queue"},
      {"no_such_topic", "Shared-memory topic 'no_such_topic' is not in the topic table"},
  };
  for (const auto& c : kinds) {
    SCOPED_TRACE(c.topic);
    try {
      ShmWriterBoost w(registry, c.topic);
      ADD_FAILURE() << "writer opened";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
    EXPECT_THROW(ShmReaderBoost(registry, c.topic), std::invalid_argument);
  }

  {
    SCOPED_TRACE("neither opened nor created");
    QueueProbe probe;
    try {
      // Linux does not accept a shared-memory name with slashes inside it, so both opening and
      // creating fail. The error text joins prefix and topic.
      probe.CreateOrOpenBoost("no/such/", "zarn_telem", 48);
      ADD_FAILURE() << "created";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Unable to create or open boost message queue no/such/zarn_telem");
    }
    EXPECT_FALSE(probe.IsValid());
  }

  // Queues that another process created with other message sizes than the table's 48 bytes.
  struct SizeCase {
    const char* what;
    std::size_t queueMaxSize;
    bool failsOnSend;
  };
  for (const SizeCase& c : {SizeCase{"16-byte queue, send", 16, true}, SizeCase{"64-byte queue, receive", 64, false}}) {
    SCOPED_TRACE(c.what);
    const std::string name = env.Prefix() + "zarn_telem";
    bip::message_queue::remove(name.c_str());
    // create_only throws if the name exists, hence the removal before it. The endpoint below then
    // finds this queue instead of making one with 48-byte messages.
    bip::message_queue other(bip::create_only, name.c_str(), 10, c.queueMaxSize, bip::permissions(0660));
    ASSERT_TRUE(other.try_send(Record(c.queueMaxSize, 1).data(), c.queueMaxSize, 0));
    std::vector<std::uint8_t> buffer(48);
    try {
      // A 48-byte record does not fit a 16-byte message, and a 48-byte buffer is too small for a
      // queue of 64-byte messages; Boost throws in both cases.
      if (c.failsOnSend) {
        ShmWriterBoost w(registry, "zarn_telem");
        w.TrySend(Record(48, 2).data());
      } else {
        ShmReaderBoost r(registry, "zarn_telem");
        r.TimedReceive(buffer.data(), 0us);
      }
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      // rfind with position 0 tests for a prefix; the rest of the text is Boost's own and is left
      // open.
      EXPECT_EQ(std::string(e.what()).rfind("Boost exception: ", 0), 0u) << e.what();
    }
    bip::message_queue::remove(name.c_str());
  }
}

}  // namespace
}  // namespace vorn_shmBoost_test
