// Message queues whose peers are killed with kill -9: while they wait in a receive, while they hold
// the queue's lock, and at random points of busy sends and receives. Every queue operation that
// could hang runs in a child process that this process waits for with a bound, so a hang fails the
// test with a message instead of stopping CI. A peer killed while it replaces a dead queue holds the
// creation lock: each test uses a lock of its own, so that no other test meets that dead holder. The
// children are programs of their own (shmif_test_child queue, fork and exec).
#include "shmif/shmBoost.hpp"

#include "shmTestSupport.hpp"
#include "skolt/logCapture.hpp"
#include "skolt/logger.hpp"
#include "vorn/testing/stallWitness.hpp"

#include "shmif/shmCreationLock.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vorn_shmQueueKilledPeers_test {
namespace {

using namespace vorn::common::shmif;
using namespace std::chrono_literals;
using shmtest::Record;
using shmtest::ShmEnv;
using vorn::testing::ChildProcess;
using vorn::testing::WaitFor;
namespace bip = boost::interprocess;

namespace {

constexpr int kRounds = 20;
constexpr std::size_t kSize = 48;  // "zarn_telem"

// The argument list of a child process on the queue: a program of its own (shmif_test_child queue,
// fork and exec), since its endpoints log, which a forked copy of this multi-threaded process may not
// do safely (a lock another thread held at the fork stays taken; the thread sanitizer refuses the
// log's writer thread).
std::vector<std::string> QueueChild(const ShmEnv& env, std::vector<std::string> action, int raiseFd = -1) {
  std::vector<std::string> argv{SHMIF_TEST_CHILD, "queue", env.Prefix(), ShmCreationLock::Name(),
                                std::to_string(raiseFd)};
  argv.insert(argv.end(), action.begin(), action.end());
  return argv;
}

// The tasks of a child and of the processes it started, read from /proc: the leak check at the exit
// of a sanitizer build runs in a tracer task that the child clones (not one of its threads), which
// stops the child's threads and scans its memory; the kernel counts that tracer's CPU waits apart.
std::string ReadLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}
std::vector<pid_t> TasksOf(pid_t pid) {
  std::vector<pid_t> tasks;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    tasks.push_back(static_cast<pid_t>(std::stol(task.path().filename().string())));
  }
  return tasks;
}
std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> children;
  for (const pid_t tid : TasksOf(pid)) {
    std::istringstream list(ReadLine(fmt::format("/proc/{}/task/{}/children", pid, tid)));
    for (pid_t child = 0; list >> child;) children.push_back(child);
  }
  return children;
}

// The longest CPU wait of each task of a child and of its own children (the kernel's account,
// /proc/<pid>/task/<tid>/schedstat), kept across looks: a thread or a tracer that ended before the
// child was reaped keeps what it waited.
class TaskWaits {
 public:
  void Look(pid_t pid, int depth = 0) {
    for (const pid_t tid : TasksOf(pid)) {
      std::istringstream stat(ReadLine(fmt::format("/proc/{}/task/{}/schedstat", pid, tid)));
      std::uint64_t ran = 0, waited = 0;
      if (!(stat >> ran >> waited)) continue;
      auto& [longestRan, longestWaited] = m_ns[fmt::format("{}{}/{}", depth == 0 ? "" : "child ", pid, tid)];
      longestRan = std::max(longestRan, ran);
      longestWaited = std::max(longestWaited, waited);
    }
    if (depth < 2) {
      for (const pid_t child : ChildrenOf(pid)) Look(child, depth + 1);
    }
  }
  std::chrono::milliseconds Longest() const {
    std::uint64_t longest = 0;
    for (const auto& [task, ns] : m_ns) longest = std::max(longest, ns.second);
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(longest));
  }
  // Each task's ran and waited time, for a failure's text.
  std::string Text() const {
    std::string text;
    for (const auto& [task, ns] : m_ns) {
      text += fmt::format("{}{} ran {} ms, waited {} ms", text.empty() ? "" : "; ", task, ns.first / 1000000,
                          ns.second / 1000000);
    }
    return text;
  }

 private:
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> m_ns;  // ran, waited
};

// What a child and its own children do now, task by task: state, kernel wait channel, system call
// (its number and arguments), kernel stack (its first frames; root only) and ran/waited time.
std::string WhatItDoes(pid_t pid, int depth = 0) {
  std::string text;
  for (const pid_t tid : TasksOf(pid)) {
    const std::string dir = fmt::format("/proc/{}/task/{}/", pid, tid);
    const std::string stat = ReadLine(dir + "stat");
    const auto paren = stat.rfind(')');
    const char state = paren == std::string::npos || paren + 2 >= stat.size() ? '?' : stat[paren + 2];
    std::ifstream stackFile(dir + "stack");
    std::string stack;
    int frames = 0;
    for (std::string frame; frames < 6 && std::getline(stackFile, frame); ++frames) {
      const auto space = frame.find(' ');
      stack += (stack.empty() ? "" : " < ") + (space == std::string::npos ? frame : frame.substr(space + 1));
    }
    text += fmt::format("\n    {}{} {} ({}) {} wchan {} syscall [{}] stack [{}] schedstat [{}]",
                        std::string(2 * static_cast<std::size_t>(depth), ' '), depth == 0 ? "task" : "child task",
                        tid, ReadLine(dir + "comm"), state, ReadLine(dir + "wchan"), ReadLine(dir + "syscall"), stack,
                        ReadLine(dir + "schedstat"));
  }
  if (depth < 2) {
    for (const pid_t child : ChildrenOf(pid)) text += WhatItDoes(child, depth + 1);
  }
  return text;
}

// How long a child is waited for past its bound before it counts as hung whatever the host did.
constexpr auto kHung = 60s;

// A wait for what a child process does (`done`, looked at every 20 ms) within a bound that counts from
// the child's start, its program's start included. A loaded host may hold a child of the sanitizers'
// build past it: a child that gets there only after the bound (within kHung more) is in time when the
// host took that time, as the host itself tells it: the stall witness was late by at least as much as
// the child went past its bound, or one task of the child waited that long for a CPU (the kernel's
// account, read until the child ends, of its threads and of the tasks it started, a leak check's
// tracer included). The test then says so (a NOTE line); otherwise the child took that long itself,
// and the text says what its tasks were doing once it was past its bound (at the first look past it,
// and at the last one before it got there). Never there: `done` false, the child hung.
struct Outcome {
  bool done = false;    // within the bound, or after it with the host to blame
  std::string text;     // how long it took, and the host's account, when past the bound
};
Outcome WithinBound(const ChildProcess& child, std::chrono::steady_clock::time_point started,
                    std::chrono::milliseconds bound, const vorn::testing::StallWitness& witness,
                    const std::function<bool()>& done) {
  using Clock = std::chrono::steady_clock;
  TaskWaits waits;  // of the child's tasks: all they waited since they began
  std::string firstPast, lastPast;  // what the child did at the first and the last look past the bound
  for (;;) {
    waits.Look(child.Pid());  // a child that ended is not reaped before done() reaps it
    const auto looked = Clock::now() - started;
    std::string doing;
    if (looked > bound) doing = WhatItDoes(child.Pid());
    const bool there = done();
    const auto now = Clock::now();
    const auto took = now - started;
    if (there && took <= bound) return {true, {}};
    if (!doing.empty()) (firstPast.empty() ? firstPast : lastPast) = fmt::format("at {} ms:{}", vorn::testing::Ms(looked), doing);
    const auto tasks = [&] {
      return fmt::format("; its tasks: {}; what they did past the bound {}{}", waits.Text(),
                         firstPast.empty() ? "(not seen)" : firstPast, lastPast.empty() ? "" : "; then " + lastPast);
    };
    if (there) {
      const auto judged = witness.Judge({started, now, took, bound});
      const auto waited = waits.Longest();
      const std::string text = fmt::format("{}; a task of the child waited {} ms for a CPU{}", judged.text,
                                           waited.count(), tasks());
      return {judged.hostStalled || waited >= took - bound, text};
    }
    if (took > bound + kHung) {
      return {false, fmt::format("not there after {} ms{}", vorn::testing::Ms(took), tasks())};
    }
    std::this_thread::sleep_for(20ms);
  }
}

// A receiver in a child process, asleep in a receive on the empty queue that waits up to `wait`;
// it ends with 0 when it received record `index`, 1 when nothing came. Empty when it did not get to
// its receive within 5 s of its start (beyond that, the time the host took).
std::unique_ptr<ChildProcess> WaitingReceiver(const ShmEnv& env, std::chrono::seconds wait, std::uint32_t index,
                                              const vorn::testing::StallWitness& witness) {
  shmtest::Signal waiting;
  const auto started = std::chrono::steady_clock::now();
  auto receiver = std::make_unique<ChildProcess>(
      QueueChild(env, {"receive", std::to_string(wait.count()), std::to_string(index)}, waiting.RaiseFd()));
  bool raised = false;
  const auto asleep = WithinBound(*receiver, started, 5s, witness, [&] {
    raised = raised || waiting.Wait(0ms);
    return raised && shmtest::ProcessState(receiver->Pid()) == 'S';
  });
  if (!asleep.done) return nullptr;
  if (!asleep.text.empty()) {
    vorn::testing::NoteHostStalled(
        "receiver_start", "left out: whether a receiver was asleep in its receive within 5 s of its start: " + asleep.text +
                              ": the host held it");
  }
  return receiver;
}

// A sender's exchange (exchange or send, queue children above): its exit code within 5 s of its start,
// or within the time the host took beyond; empty when it did not end.
std::optional<int> SenderEnds(ChildProcess& sender, std::chrono::steady_clock::time_point started,
                              const vorn::testing::StallWitness& witness, std::string& why) {
  std::optional<int> code;
  const auto ended = WithinBound(sender, started, 5s, witness, [&] {
    code = sender.Wait(0ms);
    return code.has_value() || sender.Signal() != 0;
  });
  why = ended.text;
  if (code.has_value() && !ended.text.empty()) why += fmt::format("; exit code {}", *code);
  if (!ended.done) return std::nullopt;
  if (!ended.text.empty()) {
    vorn::testing::NoteHostStalled(
        "sender_end", "left out: whether a sender ended within 5 s of its start: " + ended.text + ": the host held it");
  }
  return code;
}

}  // namespace

// A receiver killed while it waits for a message must leave nothing in the queue that blocks the
// next sender or keeps a live receiver from seeing a message.
TEST(ShmQueueKilledPeers, AReceiverKilledWhileItWaitsNeverBlocksASender) {
  shmtest::PrivateLock privateLock;
  shmtest::Watchdog watchdog(180s, "AReceiverKilledWhileItWaitsNeverBlocksASender");  // forty programs started
  const vorn::testing::StallWitness witness;
  ShmEnv env;
  ShmIf registry;
  ShmWriterBoost keepsTheQueue(registry, "zarn_telem");
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE(round);
    auto receiver = WaitingReceiver(env, 30s, 0, witness);  // the queue stays empty: killed in its receive
    ASSERT_TRUE(receiver) << "receiver " << round
                          << " never went to sleep in its receive within 5 s of its start, nor in the time the host "
                             "took beyond";
    receiver->Kill(SIGKILL);
    receiver->Wait(5s);
    ASSERT_EQ(receiver->Signal(), SIGKILL);

    const auto started = std::chrono::steady_clock::now();
    ChildProcess sender(QueueChild(env, {"exchange", std::to_string(round)}));
    std::string why;
    const auto code = SenderEnds(sender, started, witness, why);
    ASSERT_TRUE(code.has_value()) << "a sender hung for 5 s after " << round
                                  << " receivers were killed while they waited (signal " << sender.Signal()
                                  << "; " << why << ")";
    ASSERT_EQ(*code, 0) << "1: refused, 2: not received back, 3: other bytes";
  }

  // A live receiver that waits sees a message sent while it waits.
  auto receiver = WaitingReceiver(env, 10s, 99, witness);
  ASSERT_TRUE(receiver) << "the last receiver never went to sleep in its receive within 5 s of its start, nor in the time "
                           "the host took beyond";
  const auto started = std::chrono::steady_clock::now();
  ChildProcess sender(QueueChild(env, {"send", "99"}));
  std::string why;
  EXPECT_EQ(SenderEnds(sender, started, witness, why), 0) << "the last sender hung or was refused (" << why << ")";
  EXPECT_EQ(receiver->Wait(15s), 0) << "the waiting receiver missed the message (1: nothing within 10 s)";
}

// A process that dies holding the queue's lock leaves it unusable; the first endpoint that meets it
// replaces the queue with one ERROR and counts the messages lost, every other endpoint re-opens the
// replacement on its next call, in this process and in others.
TEST(ShmQueueKilledPeers, AQueueWhoseLockADeadHolderLeftIsReplacedAndReopened) {
  shmtest::PrivateLock privateLock;
  shmtest::Watchdog watchdog(60s, "AQueueWhoseLockADeadHolderLeftIsReplacedAndReopened");
  ShmEnv env;
  ShmIf registry;
  const std::string name = env.Prefix() + "zarn_telem";
  vorn::common::LogCapture log;
  ShmWriterBoost writer(registry, "zarn_telem");
  ShmReaderBoost reader(registry, "zarn_telem");
  std::vector<std::uint8_t> buffer(kSize);

  // A reader in another process, opened before the first death and used only after the last.
  shmtest::Signal opened, receive;
  ChildProcess lateReader(
      QueueChild(env, {"receive", "5", "1000", std::to_string(receive.WaitFd())}, opened.RaiseFd()));
  ASSERT_TRUE(opened.Wait(5s));

  std::uint64_t lost = 0;
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::uint32_t pending = static_cast<std::uint32_t>(round % 3 + 1);
    for (std::uint32_t i = 0; i < pending; ++i) ASSERT_TRUE(writer.TrySend(Record(kSize, i).data()));
    ChildProcess holder(QueueChild(env, {"die-holding-lock"}));
    holder.Wait(5s);
    ASSERT_EQ(holder.Signal(), SIGKILL) << "the lock holder did not die";
    lost += pending;

    const auto index = static_cast<std::uint32_t>(100 + round);
    try {
      if (round % 2 == 0) {
        // The writer meets the dead lock first; its message goes into the new queue.
        ASSERT_TRUE(writer.TrySend(Record(kSize, index).data()));
        ASSERT_TRUE(reader.TimedReceive(buffer.data(), 0us)) << "the reader did not re-open the new queue";
      } else {
        // The reader meets it first and finds the new queue empty.
        EXPECT_FALSE(reader.TimedReceive(buffer.data(), 0us)) << "a message of the dead queue came through";
        ASSERT_TRUE(writer.TrySend(Record(kSize, index).data()));
        ASSERT_TRUE(reader.TimedReceive(buffer.data(), 0us)) << "the writer did not re-open the new queue";
      }
    } catch (const std::exception& e) {
      FAIL() << "round " << round << ": " << e.what();
    }
    EXPECT_EQ(buffer, Record(kSize, index));
    EXPECT_EQ(writer.LostMessages() + reader.LostMessages(), lost) << "lost messages not counted";
    EXPECT_EQ(log.Count(vorn::common::kErrorLevel, name), static_cast<std::size_t>(round))
        << "not one ERROR naming the queue per dead lock:\n"
        << log.Dump();
  }
  EXPECT_GT(writer.LostMessages(), 0u);
  EXPECT_GT(reader.LostMessages(), 0u);

  ASSERT_TRUE(writer.TrySend(Record(kSize, 1000).data()));
  receive.Raise();
  EXPECT_EQ(lateReader.Wait(15s), 0)
      << "the reader of another process did not re-open the queue (1: not told, 2: nothing in 5 s, 3: other bytes)";
}

// The main thread of a process asleep in a futex wait (a lock's): its state and kernel wait channel.
bool WaitsOnALock(pid_t pid) {
  if (shmtest::ProcessState(pid) != 'S') return false;
  std::ifstream wchan("/proc/" + std::to_string(pid) + "/wchan");
  std::string where;
  std::getline(wchan, where);
  // Kernels that hide the channel show "0": the state alone then.
  return where == "0" || where.find("futex") != std::string::npos;
}

// A sender finds the queue's lock taken by a peer (another process, asleep or stopped inside its
// call). A lock let go while the sender waits gives it the lock: the message goes. The queue's file
// cut and grown back under the holder takes the lock's word with it, and with it the sender's
// wake-up (the holder's unlock finds no lock of its own and wakes nobody): the sender finds the
// queue broken at the end of its slice and drops the message instead of sleeping for good. A lock
// that stays taken fails the send after ShmBaseBoost::kLockBound.
TEST(ShmQueueKilledPeers, ASenderWaitsForAPeersLockWithABound) {
  struct Case {
    const char* what;
    bool cut;      // the file cut to 0 bytes and grown back while the sender waits
    bool release;  // the holder lets the lock go while the sender waits
    int exit;      // the sender's: 0 sent, 1 refused (a broken queue), 99 the call threw
  };
  const Case cases[] = {
      {"let go while the sender waits: the message goes", false, true, 0},
      {"the file cut and grown back, then let go (the sender is woken by nobody): dropped", true, true, 1},
      {"never let go: the send fails after the bound", false, false, 99},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    shmtest::PrivateLock privateLock;
    ShmEnv env;
    ShmIf registry;
    ShmReaderBoost reader(registry, "zarn_telem");
    shmtest::Signal held, release;
    ChildProcess holder(QueueChild(env, {"hold-lock", std::to_string(release.WaitFd())}, held.RaiseFd()));
    ASSERT_TRUE(held.Wait(10s)) << "the holder did not take the lock";
    // Asleep once it has opened its writer: in the lock's wait (the opening may wait on the creation lock).
    shmtest::Signal opened;
    ChildProcess sender(QueueChild(env, {"send", "7"}, opened.RaiseFd()));
    ASSERT_TRUE(opened.Wait(10s)) << "the sender did not open its writer";
    ASSERT_TRUE(WaitFor([&] { return WaitsOnALock(sender.Pid()); }, 10s)) << "the sender did not wait for the lock";
    if (c.cut) shmtest::CutAndRegrow(env.Path("zarn_telem"));
    if (c.release) release.Raise();
    const auto code = sender.Wait(20s);
    ASSERT_TRUE(code.has_value()) << "the sender still waits for the lock (killed by signal " << sender.Signal() << ")";
    EXPECT_EQ(*code, c.exit);
    if (!c.release) release.Raise();
    EXPECT_EQ(holder.Wait(10s), 0) << "the holder did not let the lock go";
    if (c.exit == 0) {
      std::vector<std::uint8_t> buffer(kSize);
      ASSERT_TRUE(reader.TimedReceive(buffer.data(), 0us)) << "the message did not arrive";
      EXPECT_EQ(buffer, Record(kSize, 7));
    }
  }
}

// Busy senders and receivers killed at random points (inside a send, a receive, a wait or neither)
// leave a queue that fresh endpoints can use at once.
TEST(ShmQueueKilledPeers, RandomKillsOfBusyEndpointsLeaveTheQueueUsable) {
  shmtest::PrivateLock privateLock;
  // Sixty programs started (three a round): minutes on a loaded host in the sanitizer builds.
  shmtest::Watchdog watchdog(180s, "RandomKillsOfBusyEndpointsLeaveTheQueueUsable");
  ShmEnv env;
  ShmIf registry;
  ShmWriterBoost keepsTheQueue(registry, "zarn_telem");
  std::mt19937 random(12345);
  shmtest::SharedCounters progress(2);  // iterations of the busy sender and receiver
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE(round);
    progress.Set(0, 0);
    progress.Set(1, 0);
    ChildProcess sender(QueueChild(env, {"busy-sender", std::to_string(progress.Fd())}));
    ChildProcess receiver(QueueChild(env, {"busy-receiver", std::to_string(progress.Fd())}));
    // Kill one at a random point of its work, then the other.
    const bool senderFirst = random() % 2 == 0;
    ChildProcess& first = senderFirst ? sender : receiver;
    ChildProcess& second = senderFirst ? receiver : sender;
    const std::uint64_t target = 1 + random() % 200;
    ASSERT_TRUE(WaitFor([&] { return progress.Get(senderFirst ? 0 : 1) >= target; }, 10s))
        << "busy endpoint made " << progress.Get(senderFirst ? 0 : 1) << " of " << target << " calls in 10 s";
    first.Kill(SIGKILL);
    const std::uint64_t more = progress.Get(senderFirst ? 1 : 0) + 1 + random() % 50;
    WaitFor([&] { return progress.Get(senderFirst ? 1 : 0) >= more; }, 2s);
    second.Kill(SIGKILL);
    first.Wait(5s);
    second.Wait(5s);

    ChildProcess check(QueueChild(env, {"exchange", std::to_string(round), "drain"}));
    const auto code = check.Wait(5s);
    ASSERT_TRUE(code.has_value()) << "a fresh exchange hung for 5 s after kill round " << round;
    ASSERT_EQ(*code, 0) << "fresh exchange after kill round " << round
                        << " (1: refused, 2: not received back, 3: other bytes, 99: an exception)";
  }
}

}  // namespace
}  // namespace vorn_shmQueueKilledPeers_test
