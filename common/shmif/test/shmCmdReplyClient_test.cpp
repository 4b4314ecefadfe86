// The command/reply client against servers in child processes, on both transports: single-slot
// segments ("TEST_RT", the switch records) and message queues ("telif").
#include "shmif/shmCmdReplyClient.hpp"

#include "shmTestSupport.hpp"

#include "skolt/logCapture.hpp"
#include "skolt/logger.hpp"
#include "vorn/testing/thrownText.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

namespace vorn_shmCmdReplyClient_test {
namespace {

using namespace vorn::common::shmif;
using namespace std::chrono_literals;
using shmtest::ShmEnv;
using vorn::testing::ChildProcess;
using vorn::testing::ThrownText;

namespace {

using SwitchClient = ShmCmdReplyClient<ArrayUInt32Command, ArrayUInt32Reply, ShmReaderRT, ShmWriterRT>;
using TelIfClient = ShmCmdReplyClient<TelescopeDataInterfaceCommand, SimpleReply, ShmReaderBoost, ShmWriterBoost>;

// The servers answer each command with its counter, so that a test sees which command a reply
// belongs to: in the values of a switch reply, in the head of a simple reply (status 0).
ArrayUInt32Reply ReplyTo(const ArrayUInt32Command& c) {
  ArrayUInt32Reply r{};
  r.num_values = 1;
  r.values[0] = c.counter;
  return r;
}
SimpleReply ReplyTo(const TelescopeDataInterfaceCommand& c) {
  SimpleReply r{};
  std::memcpy(r.head, &c.counter, sizeof(c.counter));
  return r;
}
std::uint32_t CounterOf(const ArrayUInt32Reply& r) { return r.values[0]; }
std::uint32_t CounterOf(const SimpleReply& r) {
  std::uint32_t counter = 0;
  std::memcpy(&counter, r.head, sizeof(counter));
  return counter;
}

template <class Client>
struct Transport;
template <>
struct Transport<SwitchClient> {
  using Cmd = ArrayUInt32Command;
  using Reply = ArrayUInt32Reply;
  using Reader = ShmReaderRT;
  using Writer = ShmWriterRT;
  static constexpr const char* kBase = "TEST_RT";
  static bool Send(Writer& w, const Reply& r) { return w.TimedSend(&r, 5s); }
};
template <>
struct Transport<TelIfClient> {
  using Cmd = TelescopeDataInterfaceCommand;
  using Reply = SimpleReply;
  using Reader = ShmReaderBoost;
  using Writer = ShmWriterBoost;
  static constexpr const char* kBase = "telif";
  static bool Send(Writer& w, const Reply& r) { return w.TrySend(&r); }
};

// A server in a child process: raises `ready` once attached, then answers `count` commands, each
// `delay` after it came (a slow server), and counts its replies in counters[0].
template <class Client>
std::unique_ptr<ChildProcess> StartServer(int count, std::chrono::milliseconds delay, shmtest::Signal& ready,
                                          shmtest::SharedCounters& counters) {
  using T = Transport<Client>;
  return std::make_unique<ChildProcess>([count, delay, &ready, &counters] {
    ShmIf registry;
    typename T::Reader commands(registry, std::string(T::kBase) + "_cmd");
    typename T::Writer replies(registry, std::string(T::kBase) + "_reply");
    ready.Raise();
    for (int i = 0; i < count; ++i) {
      typename T::Cmd command{};
      if (!commands.TimedReceive(&command, 10000ms)) return 10;
      std::this_thread::sleep_for(delay);
      if (!T::Send(replies, ReplyTo(command))) return 11;
      counters.Add(0);
    }
    return 0;
  });
}

template <class Client>
typename Transport<Client>::Reply Send(Client& client, std::chrono::milliseconds timeout) {
  std::promise<typename Transport<Client>::Reply> promise;
  auto future = promise.get_future();
  client.GetCommand()->counter += 1;
  client.SendCommand(promise, timeout);
  EXPECT_EQ(future.wait_for(0s), std::future_status::ready) << "the promise is set before SendCommand returns";
  return future.get();
}

template <class Client>
class ShmCmdReplyClientTest : public ::testing::Test {
 protected:
  shmtest::PrivateLock lock;
  ShmEnv env;
};
using Clients = ::testing::Types<SwitchClient, TelIfClient>;
TYPED_TEST_SUITE(ShmCmdReplyClientTest, Clients);

}  // namespace

TYPED_TEST(ShmCmdReplyClientTest, DeliversEachCommandAndItsReplyThroughThePromise) {
  TypeParam client(Transport<TypeParam>::kBase);
  EXPECT_EQ(client.GetCommandTopic(), std::string(Transport<TypeParam>::kBase) + "_cmd");
  shmtest::Signal ready;
  shmtest::SharedCounters replies(1);
  auto server = StartServer<TypeParam>(3, 0ms, ready, replies);
  ASSERT_TRUE(ready.Wait(5000ms)) << "the server did not attach within 5 s";
  for (std::uint32_t n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(CounterOf(Send(client, 5000ms)), n);
  }
  EXPECT_EQ(server->Wait(5s), 0);
  EXPECT_EQ(client.DiscardedReplies(), 0u);
}

// A reply that comes after its command timed out is discarded by the next command, which gets its
// own reply; before the mend it was taken as the next command's answer.
TYPED_TEST(ShmCmdReplyClientTest, ALateReplyIsNeverTakenAsTheNextCommandsReply) {
  TypeParam client(Transport<TypeParam>::kBase);
  shmtest::Signal ready;
  shmtest::SharedCounters replies(1);
  auto server = StartServer<TypeParam>(2, 300ms, ready, replies);
  ASSERT_TRUE(ready.Wait(5000ms));

  EXPECT_EQ(ThrownText<std::runtime_error>([&] { Send(client, 20ms); }), "Error waiting for/reading reply");
  ASSERT_TRUE(vorn::testing::WaitFor([&] { return replies.Get(0) == 1; }, 5000ms))
      << "the server sent " << replies.Get(0) << " of 1 late replies after 5 s";

  EXPECT_EQ(CounterOf(Send(client, 5000ms)), 2u) << "the answer is the second command's, not the late first one";
  EXPECT_EQ(client.DiscardedReplies(), 1u);
  EXPECT_EQ(server->Wait(5s), 0);
}

TYPED_TEST(ShmCmdReplyClientTest, WithoutAReplyItTimesOutAndAZeroTimeOutDoesNotWait) {
  TypeParam client(Transport<TypeParam>::kBase);
  shmtest::Signal ready;
  shmtest::SharedCounters replies(1);
  auto server = StartServer<TypeParam>(2, 300ms, ready, replies);  // answers too late for both
  ASSERT_TRUE(ready.Wait(5000ms));
  for (auto timeout : {50ms, 0ms}) {
    SCOPED_TRACE(timeout.count());
    std::promise<typename Transport<TypeParam>::Reply> promise;
    auto future = promise.get_future();
    EXPECT_EQ(ThrownText<std::runtime_error>([&] { client.SendCommand(promise, timeout); }),
              "Error waiting for/reading reply");
    EXPECT_EQ(future.wait_for(0s), std::future_status::timeout) << "the promise stays unset";
    // The server has the command; let it answer before the next one, so that the single slot is free.
    ASSERT_TRUE(vorn::testing::WaitFor([&] { return replies.Get(0) >= (timeout.count() ? 1u : 2u); }, 5000ms));
  }
  EXPECT_EQ(server->Wait(5s), 0);
}

// A server that writes replies of its own between the commands makes every command discard one:
// each is counted, and the line is a repeating condition, written once for the whole run rather
// than with every command.
TEST(ShmCmdReplyClient, RepliesWaitingBeforeEveryCommandAreCountedAndTheirLineWrittenOnce) {
  shmtest::PrivateLock lock;
  ShmEnv env;
  TelIfClient client("telif");
  ShmIf registry;
  ShmWriterBoost strayReplies(registry, "telif_reply");
  ShmReaderBoost commands(registry, "telif_cmd");  // takes the commands, so that the queue never fills
  vorn::common::LogCapture log;
  constexpr int kCommands = 100;
  for (int i = 0; i < kCommands; ++i) {
    const SimpleReply stray{};
    ASSERT_TRUE(strayReplies.TrySend(&stray));
    // A time-out of 0: the command does not wait for a reply, and none comes.
    EXPECT_EQ(ThrownText<std::runtime_error>([&] { Send(client, 0ms); }), "Error waiting for/reading reply");
    TelescopeDataInterfaceCommand command{};
    ASSERT_TRUE(commands.TimedReceive(&command, 0us)) << "command " << i << " was not placed";
  }
  EXPECT_EQ(client.DiscardedReplies(), std::uint64_t{kCommands});
  EXPECT_EQ(log.Count(vorn::common::kWarnLevel, "telif_reply: discarded 1 stale reply before a command"), 1u)
      << log.Dump();
}

TEST(ShmCmdReplyClient, SingleSlotWithoutServerFailsAtOnceAndConsumesNothing) {
  shmtest::PrivateLock lock;
  ShmEnv env;
  SwitchClient client("TEST_RT");
  ShmIf registry;
  // A reply that waits in the reply segment (a server that answered and went away).
  ShmWriterRT staleReplies(registry, "TEST_RT_reply");
  const ArrayUInt32Reply stale = ReplyTo(ArrayUInt32Command{});
  ASSERT_EQ(staleReplies.TimedWrite(&stale, 0us), ShmWriterRT::WriteResult::kWritten);

  std::promise<ArrayUInt32Reply> promise;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ThrownText<std::runtime_error>([&] { client.SendCommand(promise, 5000ms); }),
            "Error waiting for/reading reply");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms) << "no server: no wait for a reply";
  shmtest::RawSegment command(env.Path("TEST_RT_cmd")), reply(env.Path("TEST_RT_reply"));
  EXPECT_EQ(command.U64(40), 0u) << "no command was written";
  EXPECT_EQ(reply.U64(40), 1u);
  EXPECT_EQ(reply.U64(64), 0u) << "the waiting reply was not consumed";
  EXPECT_EQ(client.DiscardedReplies(), 0u);
}

TEST(ShmCmdReplyClient, ACommandTheServerHasNotTakenRefusesTheNextAtOnce) {
  shmtest::PrivateLock lock;
  ShmEnv env;
  ShmIf registry;
  {
    SwitchClient client("TEST_RT");
    ShmReaderRT idleServer(registry, "TEST_RT_cmd");  // attached, never reads
    std::promise<ArrayUInt32Reply> first, second;
    EXPECT_EQ(ThrownText<std::runtime_error>([&] { client.SendCommand(first, 0ms); }), "Error waiting for/reading reply");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ThrownText<std::runtime_error>([&] { client.SendCommand(second, 5000ms); }),
              "Error writing to command queue");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms) << "refused without waiting";
  }
  {
    TelIfClient client("telif");
    for (int i = 0; i < 100; ++i) {
      std::promise<SimpleReply> promise;
      ASSERT_EQ(ThrownText<std::runtime_error>([&] { client.SendCommand(promise, 0ms); }),
                "Error waiting for/reading reply")
          << "command " << i << " is queued for a server that is not there";
    }
    std::promise<SimpleReply> promise;
    EXPECT_EQ(ThrownText<std::runtime_error>([&] { client.SendCommand(promise, 0ms); }), "Error writing to command queue");
  }
}

TEST(ShmCmdReplyClient, AQueueReplyOfAnotherLengthIsTakenAndReportedAsNoReply) {
  shmtest::PrivateLock lock;
  ShmEnv env;
  TelIfClient client("telif");
  const std::string replyQueue = env.Prefix() + "telif_reply";
  ChildProcess server([replyQueue] {
    ShmIf registry;
    ShmReaderBoost commands(registry, "telif_cmd");
    TelescopeDataInterfaceCommand command{};
    if (!commands.TimedReceive(&command, 10000ms)) return 10;
    boost::interprocess::message_queue replies(boost::interprocess::open_only, replyQueue.c_str());
    const std::uint8_t shortReply[8] = {};
    replies.send(shortReply, sizeof(shortReply), 0);
    return 0;
  });
  std::promise<SimpleReply> promise;
  EXPECT_EQ(ThrownText<std::runtime_error>([&] { client.SendCommand(promise, 5000ms); }),
            "Error waiting for/reading reply");
  EXPECT_EQ(server.Wait(5s), 0);
  ShmIf registry;
  ShmReaderBoost replies(registry, "telif_reply");
  EXPECT_EQ(replies.NumMessages(), 0u) << "the short reply was taken";
}

TEST(ShmCmdReplyClient, ConstructionNeedsBothTopicsOfItsTransportAndSize) {
  shmtest::PrivateLock lock;
  ShmEnv env;
  struct Case {
    const char* base;
    bool singleSlot;
    const char* error;
  };
  const Case cases[] = {
      {"nope", true, "Unable to create client: SHM topics not found (in shmif): nope_cmd, nope_reply"},
      {"telif", true, "Unable to create client: SHM topics not found (in shmif): telif_cmd, telif_reply"},
      {"TEST_RT", false, "Unable to create client: SHM topics not found (in shmif): TEST_RT_cmd, TEST_RT_reply"},
      {"TEST_QUEUE", false, "Unable to create client: TEST_QUEUE_cmd holds 48 bytes and TEST_QUEUE_reply holds 40, "
                            "the client's records 72 and 16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    const auto text = ThrownText<std::runtime_error>([&] {
      if (c.singleSlot) {
        SwitchClient client(c.base);
      } else {
        TelIfClient client(c.base);
      }
    });
    EXPECT_EQ(text, c.error);
  }

  // A segment that exists with another data size.
  const int fd = ::shm_open((env.Prefix() + "TEST_RT_reply").c_str(), O_CREAT | O_EXCL | O_RDWR, 0660);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 80 + 16), 0);
  ::close(fd);
  EXPECT_EQ(ThrownText<std::runtime_error>([] { SwitchClient client("TEST_RT"); }), "Data size mismatch in shared memory");
}

TEST(ShmCmdReplyClient, StartsBeforeItsServerAndLeavesTheServersQueuesInPlace) {
  shmtest::PrivateLock lock;
  ShmEnv env;
  {
    TelIfClient client("telif");  // no server yet: the client makes the queues
    EXPECT_TRUE(shmtest::Exists(env.Path("telif_cmd")));
    EXPECT_TRUE(shmtest::Exists(env.Path("telif_reply")));
    auto command = client.GetCommand();
    EXPECT_EQ(command->counter, 0u);
    SwitchClient switches("TEST_RT");
    EXPECT_EQ(switches.GetCommand()->num_values, 1u) << "a new switch client holds one value";
  }
  EXPECT_FALSE(shmtest::Exists(env.Path("TEST_RT_cmd"))) << "a segment goes with its last endpoint";

  // A server's queues, with a command waiting, outlive a client that comes and goes.
  ShmIf registry;
  auto serverCommands = std::make_unique<ShmReaderBoost>(registry, "telif_cmd");
  ShmWriterBoost other(registry, "telif_cmd");
  const TelescopeDataInterfaceCommand waiting{};
  ASSERT_TRUE(other.TrySend(&waiting));
  { TelIfClient client("telif"); }
  EXPECT_TRUE(shmtest::Exists(env.Path("telif_cmd")));
  EXPECT_TRUE(shmtest::Exists(env.Path("telif_reply")));
  EXPECT_EQ(serverCommands->NumMessages(), 1u) << "the waiting command is still there";
}

}  // namespace
}  // namespace vorn_shmCmdReplyClient_test
