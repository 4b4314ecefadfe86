// What the shared-memory tests run in a child process that starts threads: the tests start it with
// fork and exec (vorn::testing::ChildProcess with an argument list), since a forked copy of the
// multi-threaded test process may not start threads of its own.
//
//   shmif_test_child lock-taker <lock name> <counters fd>
//     Takes the creation lock <lock name> while a thread watches the log: the counters (two, on the
//     inherited descriptor, shmtest::SharedCounters) get [0] = 1 once the WARN naming the lock came
//     (within 10 s), [1] = 1 once the lock is held. Exit 0: taken without a take-over, with exactly
//     one WARN naming the lock and no ERROR; 2 taken over, 3 not exactly one WARN, 4 an ERROR.
//   shmif_test_child sigbus <mode>
//     Maps two pages of a memory file, cuts the file to 0 bytes and reads the second page:
//       guarded                           the mapping guarded: exit 0 when the read gave 0 and the guard
//                                         says it faulted (1, 2 otherwise)
//       guarded-with-previous-handler     the same, a handler of the program's own installed first
//                                         (it would exit 42)
//       unguarded-with-previous-handler   another mapping guarded, the read one not: the program's
//                                         handler exits 42
//       unguarded-default                 the same without a handler of its own (SIGBUS at its
//                                         default action): the process is killed by SIGBUS
//       sent-default                      a mapping guarded, then SIGBUS sent to itself: killed by SIGBUS
//       installed-by-setup                a handler of the program's own installed first, then ShmIf::Setup
//                                         (with a creation lock of its own): exit 0 when Setup put the
//                                         guard's handler in front of it before any mapping was guarded,
//                                         and an unguarded fault still reaches the program's (exit 42)
//     Exit 3 when the process survived what should have ended it.
//   shmif_test_child shrunk-segment <prefix> <topic> <truncated|smaller-record> <size now> <report fd>
//   shmif_test_child shrunk-queue <prefix> <report fd>
//     A writer and a reader of the topic (zarn_telem for the queue) under the prefix; the topic's file
//     is cut short under them (truncated to 0 bytes, or made anew in place with a 24-byte record), and
//     they must report the break once each, refuse what is wrong under the name, and attach again
//     once a creator made the topic anew (shmShrunkTopic_test.cpp). The first failed check goes to
//     the report (shmtest::ChildReport on the inherited descriptor); exit 0 when all passed.
//   shmif_test_child lock-stopped-holder <lock name> <raise fd> <counters fd>
//     Takes the creation lock, raises the signal, stops itself (SIGSTOP) and releases the lock once
//     continued: exit 0 when the taker had not taken it meanwhile (counter 1 of two still 0), else 1.
//   shmif_test_child lock-killed-holder <lock name>
//     Takes the creation lock and is killed (SIGKILL) holding it.
//   shmif_test_child lock-creator <lock name> <prefix>
//     Creates the segment fs_in under the prefix: exit 0 when it did so with an ERROR naming the lock
//     (taken over from a killed holder), 1 when the writer is not valid, 2 without that ERROR.
//   shmif_test_child lock-wrong-size-taker <lock name> <warning> <report fd>
//     Takes the damaged creation lock twice and sets a registry up: exactly one WARN, the given one,
//     and no ERROR (else the report says what was logged).
//   shmif_test_child rt-endpoints <prefix> <raise fd|-1> <end> <step>...
//     Carries out the steps on single-slot segments under the prefix, raises the signal (a pipe's
//     end, shmtest::Signal::RaiseFd) and ends: `pause` waits to be killed, `exit` exits 0,
//     `wait:<fd>` exits 0 once that signal comes (1 after 30 s). Steps, in order:
//       reader:<topic>  writer:<topic>  user:<topic> (neither)   attach an endpoint, kept to the end
//       creator:<topic>                  attach a writer that is the topic's creator (as the service)
//       send:<topic>:<readers>:<index>   the topic's writer waits (10 s, else exit 1) for that many
//                                        readers, then sends shmtest::Record(size, index)
//       receive:<topic>:<index>          after the raise: the topic's reader waits 10 s for a sample
//                                        (exit 1 without one, 2 when it is not Record(size, index))
//   shmif_test_child queue <prefix> <lock name> <raise fd|-1> <action> [<argument>...]
//     On the queue zarn_telem under the prefix, with that creation lock (shmQueueKilledPeers_test.cpp):
//       exchange <index> [drain]   (drain: first takes what the queue holds) sends Record(48, index) on a
//                                  fresh writer and receives it back on a fresh reader: exit 0, 1 refused,
//                                  2 not received back, 3 other bytes
//       send <index>               opens a writer, raises, and sends it: exit 0, 1 refused
//       receive <seconds> <index> [<wait fd>]   opens a reader, raises, waits for the other signal
//                                  when given (exit 1 after 60 s), then receives for up to <seconds>: exit 0
//                                  when Record(48, index) came, 1 (2 after a wait) nothing, 2 (3) other bytes
//       busy-sender <counters fd>, busy-receiver <counters fd>   send or receive without end, counting
//                                  each call in counter 0 or 1 (shmtest::SharedCounters, two)
//       die-holding-lock           takes the queue's own lock and is killed (SIGKILL) holding it
//       lock-wiped-in-call [keep]  a writer's call (ShmBaseBoost::OnQueue) takes the queue's lock, wipes
//                                  the queue's header as a cut does and lets the lock go; with `keep` the
//                                  thread's list of robust locks is left as the call left it: exit 0 when
//                                  the list is as it was before the call, 3 when not
//       hold-lock <wait fd>        takes the queue's own lock, raises, waits for the other signal (60 s)
//                                  and lets the lock go (whatever its word holds by then): exit 0
//   shmif_test_child left-robust-lock <restore 0|1>
//     Locks a robust process-shared mutex, wipes it, unlocks it (which leaves it in the thread's list
//     of robust locks held), sets the list back (with 1), unmaps the mutex, then locks and unlocks
//     another one: exit 0 when the list is as at the start, 3 when not (without the setting back the
//     second lock may crash instead).
//   shmif_test_child damaged-segment-cuts <prefix> <lock name> <report fd>
//   shmif_test_child damaged-segment-waiting-user <prefix> <lock name> <report fd>
//   shmif_test_child damaged-queue-cuts <prefix> <lock name> <report fd>
//     The endpoints of fs_in (zarn_telem for the queue) under the prefix, with that creation lock,
//     whose file is cut to 0 bytes and grown back at once under them (shmDamagedTopic_test.cpp):
//       damaged-segment-cuts          a creator and a user; the creator makes the segment anew at the
//                                     send that finds it cut, with one WARN, the user attaches again;
//                                     cut 30 times more, the lines follow the decade rule
//       damaged-segment-waiting-user  a user alone while the file is cut and grown back 12 times: one
//                                     ERROR for the whole break; then a creator comes and it attaches
//       damaged-queue-cuts            as damaged-segment-cuts, on the queue: no call throws
//       damaged-segment-moved         a creator and a user while the file is grown by a page or cut to
//                                     100 bytes (no fault, the header whole): the creator makes it anew
//                                     at its look at the file, or at its attach after a restart; the
//                                     user, whose name leads to another file, attaches to it
//       damaged-segment-set-up-in-zeros   a cut that lands while the creator sets the header up (the
//                                     guard's zeros hold it, not the file), with and without a reader:
//                                     made anew at the creator's next send
//       damaged-segment-cut-unread    the creator alone while the file is cut to half: made anew at its
//                                     look; a reader that comes afterwards gets samples
//       damaged-segment-unusable      a user whose name leads to a file of zeros while no creator runs:
//                                     after a second one ERROR says the topic is unusable; then a
//                                     creator comes and it attaches
//     The first failed check goes to the report; exit 0 when all passed.
//   Wrong arguments: exit 64.
#include "shmTestSupport.hpp"

#include "robustList.hpp"

#include "shmif/shmBoost.hpp"
#include "shmif/shmCreationLock.hpp"
#include "shmif/shmIf.hpp"
#include "shmif/shmMappingGuard.hpp"
#include "shmif/shmRt.hpp"
#include "skolt/logCapture.hpp"
#include "skolt/logger.hpp"

#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include <fmt/format.h>
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using namespace vorn::common::shmif;
using shmtest::Record;
using vorn::common::shmif::ShmCreationLock;
using WriteResult = ShmWriterRT::WriteResult;
namespace bip = boost::interprocess;

int LockTaker(const std::string& name, int fd) {
  ShmCreationLock::OverrideName(name.c_str());
  shmtest::SharedCounters state(fd, 2);
  vorn::common::LogCapture log;
  std::thread watch([&] {
    if (log.WaitFor(vorn::common::kWarnLevel, ShmCreationLock::Name(), std::chrono::seconds(10))) state.Set(0, 1);
  });
  int code = 0;
  {
    ShmCreationLock lock;
    state.Set(1, 1);
    if (lock.Recovered()) code = 2;
  }
  watch.join();
  if (code == 0 && log.Count(vorn::common::kWarnLevel, ShmCreationLock::Name()) != 1) code = 3;
  if (code == 0 && log.CountAtLevel(vorn::common::kErrorLevel) != 0) code = 4;
  return code;
}

void ExitFromOwnHandler(int) { _exit(42); }

// Two pages of a memory file, mapped shared; the file is cut to 0 bytes afterwards.
volatile std::uint8_t* MapTwoPages() {
  const long page = sysconf(_SC_PAGESIZE);
  const int fd = memfd_create("sigbus", 0);
  if (fd < 0 || ftruncate(fd, 2 * page) != 0) _exit(10);
  void* p = mmap(nullptr, static_cast<std::size_t>(2 * page), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) _exit(11);
  static_cast<std::uint8_t*>(p)[page] = 7;
  if (ftruncate(fd, 0) != 0) _exit(12);
  return static_cast<volatile std::uint8_t*>(p);
}

// The program's own handler first, then the registry's set-up: the guard's handler is in front of it
// from then on, before any mapping is guarded.
int InstalledBySetup() {
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  action.sa_handler = ExitFromOwnHandler;
  sigaction(SIGBUS, &action, nullptr);
  const std::string lock = "/" + vorn::testing::UniquePrefix() + "shm_mtx";
  ShmCreationLock::OverrideName(lock.c_str());
  vorn::common::shmif::ShmIf::Setup(vorn::testing::UniquePrefix());
  sem_unlink(lock.c_str());
  struct sigaction now {};
  sigaction(SIGBUS, nullptr, &now);
  if ((now.sa_flags & SA_SIGINFO) == 0 || vorn::common::shmif::GuardedMappings() != 0) return 1;
  volatile std::uint8_t* unguarded = MapTwoPages();
  return unguarded[sysconf(_SC_PAGESIZE)] == 0 ? 3 : 3;
}

int Sigbus(const std::string& mode) {
  if (mode == "installed-by-setup") return InstalledBySetup();
  const long page = sysconf(_SC_PAGESIZE);
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  action.sa_handler = mode.find("previous-handler") != std::string::npos ? ExitFromOwnHandler : SIG_DFL;
  sigaction(SIGBUS, &action, nullptr);  // also in place of a sanitizer's handler
  volatile std::uint8_t* guardedPages = MapTwoPages();
  vorn::common::shmif::ShmMappingGuard guard(const_cast<std::uint8_t*>(guardedPages), static_cast<std::size_t>(2 * page),
                                             "test pages");
  if (mode == "sent-default") {
    kill(getpid(), SIGBUS);
    return 3;
  }
  if (mode.rfind("unguarded", 0) == 0) {
    volatile std::uint8_t* other = MapTwoPages();
    return other[page] == 0 ? 3 : 3;
  }
  if (guardedPages[page] != 0) return 1;
  return guard.Faulted() ? 0 : 2;
}

// Calls step until it returns true, for at most the bound (the endpoints try to attach again every
// kAttachAgainInterval).
template <class F>
bool Within(std::chrono::milliseconds bound, F&& step) {
  return vorn::testing::WaitFor(std::forward<F>(step), bound);
}

// The segment's file cut short: truncated to 0 bytes, or opened with O_TRUNC and made a segment of a
// 24-byte record in place, as a peer would.
void CutSegment(bool truncated, const std::string& path) {
  if (truncated) {
    if (truncate(path.c_str(), 0) != 0) throw std::runtime_error("truncate failed");
    return;
  }
  const int fd = open(path.c_str(), O_RDWR | O_TRUNC);
  const std::uint64_t dataSize = 24;
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(kShmRtHeaderSize + dataSize)) != 0 ||
      pwrite(fd, &dataSize, sizeof dataSize, 72) != sizeof dataSize) {
    throw std::runtime_error("cannot make the segment anew in place");
  }
  close(fd);
}

// A segment of a 24-byte record made under the name by somebody else: no endpoint of ours uses it.
void MakeWrongSegment(const std::string& name) {
  const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0660);
  const std::uint64_t dataSize = 24;
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(kShmRtHeaderSize + dataSize)) != 0 ||
      pwrite(fd, &dataSize, sizeof dataSize, 72) != sizeof dataSize) {
    throw std::runtime_error("cannot make the wrong segment");
  }
  close(fd);
}

int ShrunkSegment(const std::string& prefix, const std::string& topic, bool truncated, std::size_t sizeNow, int fd) {
  ShmIf::Setup(prefix);
  shmtest::ChildReport report(fd);
  const std::string name = prefix + topic;
  const std::string path = "/dev/shm/" + name;
  vorn::common::LogCapture log;
  ShmIf registry;
  const std::size_t size = registry.GetQueueSize(topic);
  ShmWriterRT writer(registry, topic);
  ShmReaderRT reader(registry, topic);
  std::vector<std::uint8_t> buffer(size);
  if (!report.Check(writer.TimedWrite(Record(size, 1).data(), 1s) == WriteResult::kWritten &&
                        reader.TimedReceive(buffer.data(), 1s) && buffer == Record(size, 1),
                    "the first sample did not pass")) {
    return report.Status();
  }
  CutSegment(truncated, path);
  // Broken: nothing written, nothing read, twice; one ERROR per endpoint.
  for (int round = 0; round < 2; ++round) {
    report.Check(writer.TimedWrite(Record(size, 2).data(), 0us) == WriteResult::kNoReader,
                 "a send to the broken segment did not report 'no reader'");
    report.Check(!reader.TimedReceive(buffer.data(), 1ms), "a receive from the broken segment brought a sample");
  }
  report.Check(writer.Broken() && reader.Broken(), "the endpoints do not say the topic is broken");
  const std::string broken =
      fmt::format("Shared memory {}: its segment shrank or was made anew under this endpoint: {} bytes now, {} "
                  "expected (80 + {}); the topic is broken until its creator makes it anew",
                  name, sizeNow, size + 80, size);
  report.Check(log.Count(vorn::common::kErrorLevel, broken) == 2 && log.CountAtLevel(vorn::common::kErrorLevel) == 2,
               "not one ERROR per endpoint, or not '" + broken + "':\n" + log.Dump());

  // Another segment of the wrong size under the name: refused once, as at a first attach.
  shm_unlink(name.c_str());
  MakeWrongSegment(name);
  const std::string refused = fmt::format(
      "Shared memory {}: it has 104 bytes, a segment of the topic has {} (80 + {}); left as it is", name, size + 80, size);
  report.Check(Within(2s,
                      [&] {
                        writer.TimedWrite(Record(size, 3).data(), 0us);
                        reader.TimedReceive(buffer.data(), 0us);
                        return log.Count(vorn::common::kErrorLevel, refused) == 2;
                      }),
               "the wrong segment was not refused once by each endpoint within 2 s:\n" + log.Dump());
  for (int round = 0; round < 3; ++round) {
    std::this_thread::sleep_for(ShmBaseRT::kAttachAgainInterval);  // lets the endpoints try again
    writer.TimedWrite(Record(size, 3).data(), 0us);
    reader.TimedReceive(buffer.data(), 0us);
  }
  report.Check(log.Count(vorn::common::kErrorLevel, refused) == 2, "a refusal was logged again:\n" + log.Dump());

  // The creator makes it anew: both endpoints attach to it, and samples pass again.
  shm_unlink(name.c_str());
  ShmWriterRT creator(registry, topic);
  report.Check(Within(2s,
                      [&] {
                        writer.TimedWrite(Record(size, 4).data(), 0us);
                        reader.TimedReceive(buffer.data(), 0us);
                        return !writer.Broken() && !reader.Broken();
                      }),
               "the endpoints did not attach again within 2 s:\n" + log.Dump());
  report.Check(writer.TimedWrite(Record(size, 5).data(), 1s) == WriteResult::kWritten &&
                   reader.TimedReceive(buffer.data(), 1s) && buffer == Record(size, 5),
               "no sample passed after the endpoints attached again");
  report.Check(log.Count(vorn::common::kWarnLevel,
                         fmt::format("Shared memory {}: attached again, to the segment made anew", name)) == 2,
               "not one WARN per endpoint attached again:\n" + log.Dump());
  report.Check(log.CountAtLevel(vorn::common::kErrorLevel) == 4,
               "more ERRORs than the breaks and refusals:\n" + log.Dump());
  return report.Status();
}

int ShrunkQueue(const std::string& prefix, int fd) {
  ShmIf::Setup(prefix);
  shmtest::ChildReport report(fd);
  const std::string topic = "zarn_telem";  // 48-byte messages: 7408 bytes, two pages
  const std::string name = prefix + topic;
  const std::string path = "/dev/shm/" + name;
  vorn::common::LogCapture log;
  ShmIf registry;
  ShmWriterBoost writer(registry, topic);
  ShmReaderBoost reader(registry, topic);
  std::vector<std::uint8_t> buffer(48);
  if (!report.Check(writer.TrySend(Record(48, 1).data()) && reader.TimedReceive(buffer.data(), 1s) &&
                        buffer == Record(48, 1),
                    "the first message did not pass")) {
    return report.Status();
  }
  if (truncate(path.c_str(), 0) != 0) return 2;
  for (int round = 0; round < 2; ++round) {
    report.Check(!writer.TrySend(Record(48, 2).data()), "a send to the broken queue was taken");
    report.Check(!reader.TimedReceive(buffer.data(), 1ms), "a receive from the broken queue brought a message");
  }
  report.Check(writer.Broken() && reader.Broken(), "the endpoints do not say the queue is broken");
  const std::string broken = fmt::format(
      "Message queue {}: its file shrank or was made anew under this endpoint: 0 bytes now, 7408 expected; the topic "
      "is broken until its creator makes it anew",
      name);
  report.Check(log.Count(vorn::common::kErrorLevel, broken) == 2 && log.CountAtLevel(vorn::common::kErrorLevel) == 2,
               "not one ERROR per endpoint, or not '" + broken + "':\n" + log.Dump());
  // A new endpoint refuses the cut file as it stands, instead of waiting minutes for it to grow.
  const std::string refused = fmt::format(
      "Refusing the message queue {}: it has 0 bytes, fewer than a queue's header takes (208); left as it is", path);
  std::string thrown;
  try {
    ShmWriterBoost late(registry, topic);
  } catch (const std::runtime_error& e) {
    thrown = e.what();
  }
  report.Check(thrown == refused,
               "a new endpoint did not refuse the cut queue with '" + refused + "' but '" + thrown + "':\n" + log.Dump());

  bip::message_queue::remove(name.c_str());
  ShmWriterBoost creator(registry, topic);
  report.Check(Within(2s,
                      [&] {
                        writer.TrySend(Record(48, 3).data());
                        reader.TimedReceive(buffer.data(), 0us);
                        return !writer.Broken() && !reader.Broken();
                      }),
               "the endpoints did not attach again within 2 s:\n" + log.Dump());
  while (reader.TimedReceive(buffer.data(), 0us)) {
  }
  report.Check(writer.TrySend(Record(48, 4).data()) && reader.TimedReceive(buffer.data(), 1s) &&
                   buffer == Record(48, 4),
               "no message passed after the endpoints attached again");
  report.Check(log.Count(vorn::common::kWarnLevel,
                         fmt::format("Message queue {}: attached again, to the queue made anew", name)) == 2,
               "not one WARN per endpoint attached again:\n" + log.Dump());
  return report.Status();
}

int LockStoppedHolder(const std::string& lockName, int raiseFd, int countersFd) {
  ShmCreationLock::OverrideName(lockName.c_str());
  shmtest::SharedCounters state(countersFd, 2);
  ShmCreationLock lock;
  shmtest::Signal::RaiseOn(raiseFd);
  raise(SIGSTOP);  // a stopped process, a debugger, a long page fault
  return state.Get(1) == 0 ? 0 : 1;
}

int LockKilledHolder(const std::string& lockName) {
  ShmCreationLock::OverrideName(lockName.c_str());
  ShmCreationLock lock;
  raise(SIGKILL);
  return 3;
}

int LockCreator(const std::string& lockName, const std::string& prefix) {
  ShmCreationLock::OverrideName(lockName.c_str());
  vorn::common::LogCapture log;
  ShmIf::Setup(prefix);
  ShmIf registry;
  ShmWriterRT writer(registry, "fs_in");
  if (!writer.IsValid()) return 1;
  return log.Contains(vorn::common::kErrorLevel, ShmCreationLock::Name()) ? 0 : 2;
}

int LockWrongSizeTaker(const std::string& lockName, const std::string& warning, int fd) {
  ShmCreationLock::OverrideName(lockName.c_str());
  shmtest::ChildReport report(fd);
  vorn::common::LogCapture log;
  { ShmCreationLock first; }
  { ShmCreationLock second; }
  ShmIf::Setup(vorn::testing::UniquePrefix());
  ShmIf::Teardown();
  report.Check(log.Count(vorn::common::kWarnLevel, warning) == 1 && log.CountAtLevel(vorn::common::kWarnLevel) == 1,
               "not one WARN '" + warning + "':\n" + log.Dump());
  report.Check(log.CountAtLevel(vorn::common::kErrorLevel) == 0, "an ERROR:\n" + log.Dump());
  return report.Status();
}

// A plain user of a segment, neither reader nor writer.
struct PlainUser : ShmBaseRT {
  explicit PlainUser(const std::string& topic) { OpenTopic(ShmIf(), topic); }
};

// "a:b:c" split at the colons.
std::vector<std::string> Fields(const std::string& text) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (std::size_t colon; (colon = text.find(':', start)) != std::string::npos; start = colon + 1) {
    fields.push_back(text.substr(start, colon - start));
  }
  fields.push_back(text.substr(start));
  return fields;
}

int RtEndpoints(const std::string& prefix, int raiseFd, const std::string& end, const std::vector<std::string>& steps) {
  ShmIf::Setup(prefix);
  ShmIf registry;
  std::map<std::string, std::unique_ptr<ShmWriterRT>> writers;
  std::map<std::string, std::unique_ptr<ShmReaderRT>> readers;
  std::vector<std::unique_ptr<PlainUser>> users;
  std::vector<std::vector<std::string>> receives;
  for (const auto& step : steps) {
    const auto f = Fields(step);
    if (f[0] == "reader" && f.size() == 2) {
      readers[f[1]] = std::make_unique<ShmReaderRT>(registry, f[1]);
    } else if (f[0] == "writer" && f.size() == 2) {
      writers[f[1]] = std::make_unique<ShmWriterRT>(registry, f[1]);
    } else if (f[0] == "creator" && f.size() == 2) {  // the topic's creator, as the service is
      writers[f[1]] = std::make_unique<ShmWriterRT>(registry, f[1], ShmRole::kCreator);
    } else if (f[0] == "user" && f.size() == 2) {
      users.push_back(std::make_unique<PlainUser>(f[1]));
    } else if (f[0] == "send" && f.size() == 4 && writers.count(f[1]) != 0) {
      ShmWriterRT& writer = *writers[f[1]];
      const auto readersWanted = static_cast<std::uint32_t>(std::stoul(f[2]));
      if (!vorn::testing::WaitFor(
              [&] { return std::atomic_ref(writer.Header()->reader_count).load() >= readersWanted; }, 10s)) {
        return 1;
      }
      writer.TimedSend(Record(registry.GetQueueSize(f[1]), static_cast<std::uint32_t>(std::stoul(f[3]))).data(), 0us);
    } else if (f[0] == "receive" && f.size() == 3 && readers.count(f[1]) != 0) {
      receives.push_back(f);
    } else {
      return 64;
    }
  }
  if (raiseFd >= 0) shmtest::Signal::RaiseOn(raiseFd);
  for (const auto& f : receives) {
    const std::size_t size = registry.GetQueueSize(f[1]);
    std::vector<std::uint8_t> buffer(size);
    if (!readers[f[1]]->TimedReceive(buffer.data(), 10s)) return 1;
    if (buffer != Record(size, static_cast<std::uint32_t>(std::stoul(f[2])))) return 2;
  }
  if (end == "pause") pause();
  if (end.rfind("wait:", 0) == 0) return shmtest::Signal::WaitOn(std::atoi(end.c_str() + 5), 30s) ? 0 : 1;
  return 0;
}

constexpr std::size_t kQueueMessage = 48;  // zarn_telem

// The queue's own lock (its header's mutex), in a mapping of the queue kept by `region`.
using QueueMutex = bip::interprocess_mutex;
QueueMutex& QueueLock(const std::string& name, bip::mapped_region& region) {
  using Header = bip::ipcdetail::mq_hdr_t<bip::offset_ptr<void>>;
  using Layout = bip::ipcdetail::managed_open_or_create_impl<bip::shared_memory_object, 0, true, false>;
  bip::shared_memory_object shm(bip::open_only, name.c_str(), bip::read_write);
  bip::mapped_region mapped(shm, bip::read_write);
  region.swap(mapped);
  return reinterpret_cast<Header*>(static_cast<char*>(region.get_address()) + Layout::ManagedOpenOrCreateUserOffset)
      ->m_mutex;
}

// Takes the queue's own lock, as a sender or receiver does inside its call, and dies holding it.
int DieHoldingTheQueueLock(const std::string& name) {
  bip::mapped_region region;
  QueueLock(name, region).lock();
  raise(SIGKILL);
  return 1;
}

// Takes the queue's own lock, raises, and lets it go once the other signal comes. The unlock of a
// lock whose word was wiped meanwhile leaves it taken for whoever waited for it: nobody is woken.
int HoldTheQueueLock(const std::string& name, int raiseFd, int waitFd) {
  bip::mapped_region region;
  QueueMutex& lock = QueueLock(name, region);
  lock.lock();
  shmtest::Signal::RaiseOn(raiseFd);
  const bool released = shmtest::Signal::WaitOn(waitFd, 60s);
  lock.unlock();
  return released ? 0 : 1;
}

// A writer whose own call finds its queue's header wiped while it holds the lock: the call's lock
// stays in the thread's list of robust locks held unless the call sets the list back.
class CallProbe : public ShmWriterBoost {
 public:
  using ShmWriterBoost::ShmWriterBoost;
  // Runs op as a call of this endpoint; with keep, as the list stood when the call ended.
  template <class Op>
  void Call(Op op, bool keep) {
    OnQueue([&](bip::message_queue&) {
      op();
      if (keep) m_left = detail::RobustListTop();
      return true;
    });
    if (keep) m_keep = m_left;
  }
  void* Kept() const { return m_keep; }

 private:
  void* m_left = nullptr;
  void* m_keep = nullptr;
};

int LockWipedInCall(const std::string& name, bool keep) {
  ShmIf reg;
  CallProbe writer(reg, "zarn_telem");
  void* const top = detail::RobustListTop();
  bip::mapped_region region;
  QueueMutex& lock = QueueLock(name, region);
  writer.Call(
      [&] {
        lock.lock();
        std::memset(region.get_address(), 0, region.get_size());  // the cut, grown back at once
        lock.unlock();
      },
      keep);
  if (keep) return writer.Kept() == top ? 0 : 3;
  return detail::RobustListTop() == top ? 0 : 3;
}

// A robust mutex wiped while this thread holds it, as a queue's lock is by a cut of its file.
int LeftRobustLock(bool restore) {
  const auto robustMutex = [] {
    void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) std::exit(90);
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(static_cast<pthread_mutex_t*>(page), &attr);
    pthread_mutexattr_destroy(&attr);
    return static_cast<pthread_mutex_t*>(page);
  };
  void* const top = detail::RobustListTop();
  pthread_mutex_t* first = robustMutex();
  pthread_mutex_lock(first);
  std::memset(static_cast<void*>(first), 0, sizeof *first);
  // The wipe took the mutex's kind too: the unlock takes it for a plain mutex, which it leaves in
  // the list, or fails as the robust mutex's unlock does when the lock word is not this thread's.
  pthread_mutex_unlock(first);
  if (restore) detail::RestoreRobustList(top);
  munmap(first, 4096);
  pthread_mutex_t* second = robustMutex();
  pthread_mutex_lock(second);
  pthread_mutex_unlock(second);
  return detail::RobustListTop() == top ? 0 : 3;
}

// Sends one record and receives it back on fresh endpoints. 0 when both worked.
int ExchangeOnce(std::uint32_t index) {
  ShmIf reg;
  ShmWriterBoost w(reg, "zarn_telem");
  ShmReaderBoost r(reg, "zarn_telem");
  if (!w.TrySend(Record(kQueueMessage, index).data())) return 1;
  std::vector<std::uint8_t> buffer(kQueueMessage);
  if (!r.TimedReceive(buffer.data(), 2s)) return 2;
  return buffer == Record(kQueueMessage, index) ? 0 : 3;
}

// Set by the queue actions: their exit skips the leak check (__lsan_is_turned_off below).
std::atomic<bool> g_noLeakCheck{false};

int Queue(const std::string& prefix, const std::string& lockName, int raiseFd, const std::vector<std::string>& args) {
  g_noLeakCheck = true;
  ShmCreationLock::OverrideName(lockName.c_str());
  ShmIf::Setup(prefix);
  const std::string action = args.empty() ? "" : args[0];
  const auto index = [&](std::size_t i) { return static_cast<std::uint32_t>(std::stoul(args.at(i))); };
  if (action == "die-holding-lock") return DieHoldingTheQueueLock(prefix + "zarn_telem");
  if (action == "lock-wiped-in-call" && (args.size() == 1 || (args.size() == 2 && args[1] == "keep"))) {
    return LockWipedInCall(prefix + "zarn_telem", args.size() == 2);
  }
  if (action == "hold-lock" && args.size() == 2) return HoldTheQueueLock(prefix + "zarn_telem", raiseFd, std::stoi(args[1]));
  ShmIf reg;
  std::vector<std::uint8_t> buffer(kQueueMessage);
  if (action == "exchange" && (args.size() == 2 || (args.size() == 3 && args[2] == "drain"))) {
    if (args.size() == 3) {
      ShmReaderBoost r(reg, "zarn_telem");
      while (r.TimedReceive(buffer.data(), 0us)) {
      }
    }
    return ExchangeOnce(index(1));
  }
  if (action == "send" && args.size() == 2) {
    ShmWriterBoost w(reg, "zarn_telem");
    if (raiseFd >= 0) shmtest::Signal::RaiseOn(raiseFd);
    return w.TrySend(Record(kQueueMessage, index(1)).data()) ? 0 : 1;
  }
  if (action == "receive" && (args.size() == 3 || args.size() == 4)) {
    ShmReaderBoost r(reg, "zarn_telem");
    if (raiseFd >= 0) shmtest::Signal::RaiseOn(raiseFd);
    const int waited = args.size() == 4 ? 1 : 0;
    if (waited != 0 && !shmtest::Signal::WaitOn(std::stoi(args[3]), 60s)) return 1;
    if (!r.TimedReceive(buffer.data(), std::chrono::seconds(std::stoi(args[1])))) return 1 + waited;
    return buffer == Record(kQueueMessage, index(2)) ? 0 : 2 + waited;
  }
  if ((action == "busy-sender" || action == "busy-receiver") && args.size() == 2) {
    shmtest::SharedCounters progress(std::stoi(args[1]), 2);
    if (action == "busy-sender") {
      ShmWriterBoost w(reg, "zarn_telem");
      for (std::uint32_t i = 0;; ++i) {
        w.TrySend(Record(kQueueMessage, i).data());
        progress.Add(0);
      }
    }
    ShmReaderBoost r(reg, "zarn_telem");
    for (;;) {
      r.TimedReceive(buffer.data(), (progress.Get(1) % 2) != 0 ? 1000us : 0us);
      progress.Add(1);
    }
  }
  return 64;
}

// The endpoints of a topic whose file is cut to 0 bytes and grown back at once (all zeros) under
// them, in a process of their own.
class DamagedTopic {
 public:
  DamagedTopic(const std::string& prefix, const std::string& lockName, int reportFd, const std::string& topic)
      : m_lockName(lockName), m_report(reportFd), m_name(prefix + topic), m_path("/dev/shm/" + m_name) {
    ShmCreationLock::OverrideName(m_lockName.c_str());
    ShmIf::Setup(prefix);
  }
  DamagedTopic(const DamagedTopic&) = delete;
  DamagedTopic& operator=(const DamagedTopic&) = delete;

  int SegmentCuts();
  int SegmentWaitingUser();
  int QueueCuts();
  int SegmentMoved();
  int SegmentSetUpInZeros();
  int SegmentCutUnread();
  int SegmentUnusable();

 private:
  std::string m_lockName;  // OverrideName keeps the pointer
  shmtest::ChildReport m_report;
  std::string m_name;
  std::string m_path;
  vorn::common::LogCapture m_log;
};

// fs_in under its creator and a user: made anew at the send that finds it cut, attached again by the
// user, samples pass; 30 cuts more write the lines of breaks 1 and 10 alone.
int DamagedTopic::SegmentCuts() {
  auto& report = m_report;
  auto& log = m_log;
  ShmIf registry;
  ShmWriterRT creator(registry, "fs_in", ShmRole::kCreator);
  ShmReaderRT user(registry, "fs_in");
  constexpr std::size_t kFsIn = 160;
  std::vector<std::uint8_t> buffer(kFsIn);
  std::uint32_t index = 0;
  // Sends until one sample reaches the user (both attach again or make anew on their way).
  const auto passes = [&] {
    ++index;
    return Within(2s, [&] {
      creator.TimedWrite(Record(kFsIn, index).data(), 0us);
      return user.TimedReceive(buffer.data(), 1ms) && buffer == Record(kFsIn, index);
    });
  };
  if (!report.Check(passes(), "the first sample did not pass")) return report.Status();
  const auto first = shmtest::StatOf(m_path);
  shmtest::CutAndRegrow(m_path);
  report.Check(creator.TimedWrite(Record(kFsIn, 100).data(), 0us) == WriteResult::kNoReader,
               "the send that found the segment cut was not refused as one without a reader");
  report.Check(!creator.Broken() && shmtest::StatOf(m_path).st_ino != first.st_ino,
               "the creator did not make the segment anew at the send that found it cut");
  report.Check(log.Count(vorn::common::kWarnLevel,
                         fmt::format("Shared memory {}: its segment shrank or was made anew under this endpoint: 240 "
                                     "bytes now, holding 0 bytes of data, 240 expected (80 + 160): made anew",
                                     m_name)) == 1,
               "no WARN of the creator that made it anew:\n" + log.Dump());
  report.Check(!user.TimedReceive(buffer.data(), 0us) && !user.Broken(),
               "the user did not attach again at its first receive after the break");
  report.Check(passes(), "no sample passed after the segment was made anew");
  report.Check(log.Count(vorn::common::kErrorLevel,
                         fmt::format("Shared memory {}: its segment shrank or was made anew under this endpoint: 240 "
                                     "bytes now, holding 0 bytes of data, 240 expected (80 + 160); the topic is broken "
                                     "until its creator makes it anew",
                                     m_name)) == 1 &&
                   log.Count(vorn::common::kWarnLevel,
                             fmt::format("Shared memory {}: attached again, to the segment made anew", m_name)) == 1,
               "not one ERROR and one WARN of the user:\n" + log.Dump());
  for (int cut = 2; cut <= 31; ++cut) {
    shmtest::CutAndRegrow(m_path);
    if (!report.Check(passes(), fmt::format("no sample passed after cut {}", cut))) return report.Status();
  }
  report.Check(creator.Breaks() == 31 && user.Breaks() == 31, "not 31 breaks of each endpoint");
  const std::string tenth = " (10 breaks of this endpoint so far)";
  report.Check(log.Count(vorn::common::kWarnLevel, tenth) == 2 && log.Count(vorn::common::kErrorLevel, tenth) == 1 &&
                   log.CountAtLevel(vorn::common::kWarnLevel) == 4 && log.CountAtLevel(vorn::common::kErrorLevel) == 2,
               "31 breaks did not write the lines of breaks 1 and 10 alone:\n" + log.Dump());
  return report.Status();
}

// A user of fs_in while no creator runs, the file cut to 0 bytes and grown back to 240 bytes of zeros
// 12 times: one ERROR for the whole break; it attaches to the segment a creator then makes.
int DamagedTopic::SegmentWaitingUser() {
  auto& report = m_report;
  auto& log = m_log;
  ShmIf registry;
  ShmReaderRT user(registry, "fs_in");
  constexpr std::size_t kFsIn = 160;
  std::vector<std::uint8_t> buffer(kFsIn);
  for (int i = 0; i < 12; ++i) {
    truncate(m_path.c_str(), 0);
    std::this_thread::sleep_for(ShmBaseRT::kAttachAgainInterval / 2);  // lets the user look at each state
    user.TimedReceive(buffer.data(), 0us);
    truncate(m_path.c_str(), 240);
    std::this_thread::sleep_for(ShmBaseRT::kAttachAgainInterval / 2);
    user.TimedReceive(buffer.data(), 0us);
  }
  report.Check(user.Broken() && log.CountAtLevel(vorn::common::kErrorLevel) == 1 &&
                   log.CountAtLevel(vorn::common::kWarnLevel) == 0,
               "not one ERROR for the whole break:\n" + log.Dump());
  shm_unlink(m_name.c_str());
  ShmWriterRT creator(registry, "fs_in", ShmRole::kCreator);
  report.Check(Within(2s,
                      [&] {
                        creator.TimedWrite(Record(kFsIn, 1).data(), 0us);
                        return user.TimedReceive(buffer.data(), 1ms) && buffer == Record(kFsIn, 1);
                      }),
               "the user did not attach to the segment its creator made:\n" + log.Dump());
  return report.Status();
}

// Sends on the writer until the reader gets one sample, for at most a second: samples flow.
bool Flows(ShmWriterRT& writer, ShmReaderRT& reader, std::uint32_t index) {
  constexpr std::size_t kFsIn = 160;
  std::vector<std::uint8_t> buffer(kFsIn);
  return Within(1s, [&] {
    writer.TimedWrite(Record(kFsIn, index).data(), 0us);
    return reader.TimedReceive(buffer.data(), 1ms) && buffer == Record(kFsIn, index);
  });
}

// fs_in grown by a page or cut to 100 bytes with its header kept, under its creator and a user:
// nothing faults and the header reads whole, so neither call sees a break. The running creator
// finds it at its look at the file; one that restarts (the service disabled and enabled) finds it
// damaged at its attach. Either makes it anew, and the user, whose name now leads to another file,
// attaches to it at its next look: samples flow again within a second, one WARN of each, no ERROR.
int DamagedTopic::SegmentMoved() {
  auto& report = m_report;
  struct Case {
    const char* what;
    off_t size;
    bool restart;
    std::string creatorLine;  // the creator's WARN
  };
  const Case cases[] = {
      {"grown by a page, the creator running", 240 + 4096, false,
       "its segment grew under this endpoint: 4336 bytes now, 240 expected (80 + 160): made anew"},
      {"cut to 100 bytes, the creator running", 100, false,
       "its segment shrank or was made anew under this endpoint: 100 bytes now, 240 expected (80 + 160): made anew"},
      {"grown by a page, the creator restarted", 240 + 4096, true,
       "it has 4336 bytes, a segment of the topic has 240 (80 + 160); no live process holds it: made anew"},
      {"cut to 100 bytes, the creator restarted", 100, true,
       "it has 100 bytes, a segment of the topic has 240 (80 + 160); no live process holds it: made anew"},
  };
  ShmIf registry;
  std::uint32_t index = 0;
  for (const auto& c : cases) {
    const std::string what = std::string(c.what) + ": ";
    vorn::common::LogCapture log;
    auto creator = std::make_unique<ShmWriterRT>(registry, "fs_in", ShmRole::kCreator);
    ShmReaderRT user(registry, "fs_in");
    if (!report.Check(Flows(*creator, user, ++index), what + "the first sample did not pass")) break;
    const auto before = shmtest::StatOf(m_path);
    if (c.restart) creator.reset();  // the user keeps the segment
    if (truncate(m_path.c_str(), c.size) != 0) {
      report.Check(false, what + "cannot resize");
      return report.Status();
    }
    if (c.restart) {
      creator = std::make_unique<ShmWriterRT>(registry, "fs_in", ShmRole::kCreator);
    } else {
      // Only the creator calls meanwhile: it is the one that finds the damage.
      report.Check(Within(1s,
                          [&] {
                            creator->TimedWrite(Record(160, index).data(), 0us);
                            return shmtest::StatOf(m_path).st_ino != before.st_ino;
                          }),
                   what + "the running creator did not make it anew within a second");
    }
    const auto now = shmtest::StatOf(m_path);
    report.Check(now.st_ino != before.st_ino && now.st_size == 240, what + "not made anew with 240 bytes");
    report.Check(Flows(*creator, user, ++index), what + "no sample passed within a second of the making anew:\n" +
                                                     log.Dump());
    report.Check(log.Count(vorn::common::kWarnLevel, fmt::format("Shared memory {}: {}", m_name, c.creatorLine)) == 1,
                 what + "no WARN of the creator:\n" + log.Dump());
    report.Check(log.Count(vorn::common::kWarnLevel,
                           fmt::format("Shared memory {}: its name leads to another file now: attached again, to the "
                                       "segment made anew",
                                       m_name)) == 1 &&
                     user.Breaks() == 1,
                 what + "the user did not attach again once, with one WARN:\n" + log.Dump());
    report.Check(log.CountAtLevel(vorn::common::kWarnLevel) == 2 && log.CountAtLevel(vorn::common::kErrorLevel) == 0,
                 what + "not the two WARNs alone:\n" + log.Dump());
  }
  return report.Status();
}

// A cut that lands while the creator sets the segment's header up (between its mapping and the end
// of the set-up): the guard lays zeros over the mapping and the set-up goes on in them, so the
// creator's header reads whole while the file holds zeros. The guard's fault mark tells: the
// creator's next send makes it anew (one WARN), and samples flow, to the reader that was attached
// and to one that comes afterwards.
int DamagedTopic::SegmentSetUpInZeros() {
  auto& report = m_report;
  ShmIf registry;
  std::uint32_t index = 0;
  for (const bool withReader : {true, false}) {
    const std::string what = withReader ? "with a reader attached: " : "without a reader: ";
    vorn::common::LogCapture log;
    ShmWriterRT creator(registry, "fs_in", ShmRole::kCreator);
    std::optional<ShmReaderRT> user;
    if (withReader) user.emplace(registry, "fs_in");
    const auto before = shmtest::StatOf(m_path);
    std::array<std::byte, kShmRtHeaderSize> header{};
    std::memcpy(header.data(), creator.Header(), header.size());
    shmtest::CutAndRegrow(m_path);
    if (!report.Check(HandleGuardedFault(creator.Header()), what + "the creator's mapping is not guarded")) break;
    std::memcpy(creator.Header(), header.data(), header.size());  // the set-up, in the zeros
    report.Check(creator.TimedWrite(Record(160, ++index).data(), 0us) == WriteResult::kNoReader &&
                     !creator.Broken() && shmtest::StatOf(m_path).st_ino != before.st_ino,
                 what + "the creator's next send did not make it anew:\n" + log.Dump());
    report.Check(log.Count(vorn::common::kWarnLevel,
                           fmt::format("Shared memory {}: its segment shrank or was made anew under this endpoint: 240 "
                                       "bytes now, holding 0 bytes of data, 240 expected (80 + 160): made anew",
                                       m_name)) == 1,
                 what + "no WARN of the creator that made it anew:\n" + log.Dump());
    if (!user) user.emplace(registry, "fs_in");  // a controller started afterwards
    report.Check(Flows(creator, *user, ++index), what + "no sample passed within a second:\n" + log.Dump());
  }
  return report.Status();
}

// fs_in cut to half (120 bytes) while its creator has no reader: the cut stays within the mapped
// page, faults nowhere and keeps the header, and a send without a reader touches nothing else. The
// creator's look at the file finds it and makes it anew (one WARN); a controller that starts
// afterwards attaches, and samples flow.
int DamagedTopic::SegmentCutUnread() {
  auto& report = m_report;
  auto& log = m_log;
  ShmIf registry;
  ShmWriterRT creator(registry, "fs_in", ShmRole::kCreator);
  const auto before = shmtest::StatOf(m_path);
  if (truncate(m_path.c_str(), 120) != 0) {
    report.Check(false, "cannot cut");
    return report.Status();
  }
  report.Check(Within(1s,
                      [&] {
                        creator.TimedWrite(Record(160, 1).data(), 0us);
                        const auto now = shmtest::StatOf(m_path);
                        return now.st_ino != before.st_ino && now.st_size == 240;
                      }),
               "the creator without a reader did not make it anew within a second:\n" + log.Dump());
  report.Check(log.Count(vorn::common::kWarnLevel,
                         fmt::format("Shared memory {}: its segment shrank or was made anew under this endpoint: 120 "
                                     "bytes now, 240 expected (80 + 160): made anew",
                                     m_name)) == 1,
               "no WARN of the creator that made it anew:\n" + log.Dump());
  try {
    ShmReaderRT controller(registry, "fs_in");
    report.Check(Flows(creator, controller, 2), "no sample reached the controller within a second");
  } catch (const std::exception& e) {
    report.Check(false, std::string("the controller did not attach: ") + e.what());
  }
  report.Check(log.CountAtLevel(vorn::common::kErrorLevel) == 0, "an ERROR:\n" + log.Dump());
  return report.Status();
}

// A user whose name comes to lead to a file of zeros (removed and left as a creation cut short
// leaves it) while no creator runs: it cannot attach to it, and no break report was written (a
// name that leads to another file is most often one it attaches to at once). After a second one
// ERROR says the topic is unusable, what is under the name and that it waits for its creator; no
// more within the minute. A creator that comes makes it anew, and the user attaches to it.
int DamagedTopic::SegmentUnusable() {
  auto& report = m_report;
  auto& log = m_log;
  ShmIf registry;
  ShmReaderRT user(registry, "fs_in");
  std::vector<std::uint8_t> buffer(160);
  shm_unlink(m_name.c_str());
  const int fd = open(m_path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0660);
  if (fd < 0 || fchmod(fd, 0660) != 0 || ftruncate(fd, 240) != 0) {
    report.Check(false, "cannot make the file of zeros");
    return report.Status();
  }
  close(fd);
  const std::string unusable = fmt::format("Shared memory {}: unusable for ", m_name);
  report.Check(Within(3s,
                      [&] {
                        user.TimedReceive(buffer.data(), 10ms);
                        return log.Count(vorn::common::kErrorLevel, unusable) > 0;
                      }),
               "no ERROR of the unusable topic within 3 s:\n" + log.Dump());
  const auto until = std::chrono::steady_clock::now() + 500ms;
  while (std::chrono::steady_clock::now() < until) user.TimedReceive(buffer.data(), 10ms);
  report.Check(user.Broken() && log.CountAtLevel(vorn::common::kErrorLevel) == 1 &&
                   log.Count(vorn::common::kErrorLevel,
                             "its name leads to another file now; the file under its name: it holds 0 bytes of data, "
                             "the topic table says 160; the topic is broken until its creator makes it anew") == 1 &&
                   log.CountAtLevel(vorn::common::kWarnLevel) == 0,
               "not one ERROR of the unusable topic:\n" + log.Dump());
  ShmWriterRT creator(registry, "fs_in", ShmRole::kCreator);
  report.Check(Flows(creator, user, 1), "the user did not attach to the segment its creator made:\n" + log.Dump());
  report.Check(log.Count(vorn::common::kWarnLevel,
                         fmt::format("Shared memory {}: its name leads to another file now: attached again, to the "
                                     "segment made anew",
                                     m_name)) == 1,
               "no WARN of the user that attached again:\n" + log.Dump());
  return report.Status();
}

// zarn_telem under its creator and a user: no call throws, made anew at the send that finds it
// wiped, attached again by the user, messages pass; 30 cuts more write the lines of breaks 1 and 10.
int DamagedTopic::QueueCuts() {
  auto& report = m_report;
  auto& log = m_log;
  ShmIf registry;
  ShmWriterBoost creator(registry, "zarn_telem", ShmRole::kCreator);
  ShmReaderBoost user(registry, "zarn_telem");
  std::vector<std::uint8_t> buffer(kQueueMessage);
  std::uint32_t index = 0;
  const auto passes = [&] {
    ++index;
    return Within(2s, [&] {
      creator.TrySend(Record(kQueueMessage, index).data());
      while (user.TimedReceive(buffer.data(), 0us)) {
        if (buffer == Record(kQueueMessage, index)) return true;
      }
      return false;
    });
  };
  try {
    if (!report.Check(passes(), "the first message did not pass")) return report.Status();
    const auto first = shmtest::StatOf(m_path);
    shmtest::CutAndRegrow(m_path);
    creator.TrySend(Record(kQueueMessage, 100).data());  // into the queue made anew, or dropped
    report.Check(!creator.Broken() && shmtest::StatOf(m_path).st_ino != first.st_ino,
                 "the creator did not make the queue anew at the send that found it wiped");
    report.Check(log.Count(vorn::common::kWarnLevel,
                           fmt::format("Message queue {}: its header was wiped or made anew under this endpoint (its "
                                       "file has 7408 bytes, as expected): made anew",
                                       m_name)) == 1,
                 "no WARN of the creator that made it anew:\n" + log.Dump());
    report.Check(passes(), "no message passed after the queue was made anew");
    report.Check(log.Count(vorn::common::kErrorLevel,
                           fmt::format("Message queue {}: its header was wiped or made anew under this endpoint (its "
                                       "file has 7408 bytes, as expected); the topic is broken until its creator "
                                       "makes it anew",
                                       m_name)) == 1 &&
                     log.Count(vorn::common::kWarnLevel,
                               fmt::format("Message queue {}: attached again, to the queue made anew", m_name)) == 1,
                 "not one ERROR and one WARN of the user:\n" + log.Dump());
    for (int cut = 2; cut <= 31; ++cut) {
      shmtest::CutAndRegrow(m_path);
      if (!report.Check(passes(), fmt::format("no message passed after cut {}", cut))) return report.Status();
    }
  } catch (const std::exception& e) {
    report.Check(false, std::string("a call threw: ") + e.what());
    return report.Status();
  }
  report.Check(creator.Breaks() == 31 && user.Breaks() == 31, "not 31 breaks of each endpoint");
  report.Check(log.CountAtLevel(vorn::common::kWarnLevel) == 4 && log.CountAtLevel(vorn::common::kErrorLevel) == 2,
               "31 breaks did not write the lines of breaks 1 and 10 alone:\n" + log.Dump());
  return report.Status();
}

}  // namespace

// No leak check at the exit of the queue actions: their tests bound each child from its start to its
// end (5 s), and in the sanitizer build that check clones a tracer task of its own that stops the
// process and scans its memory. On two cores beside busy work that tracer waited 4.6 s for a CPU
// while it ran 0.1 s (an exchange child of 0.7 s took 5.8 s), and its waits are not among the
// child's threads'. The queue library's leaks are checked in the test process, which uses it too;
// every other action of this program keeps the check.
extern "C" int __lsan_is_turned_off() { return g_noLeakCheck ? 1 : 0; }

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  try {
    if (mode == "lock-taker" && argc == 4) return LockTaker(argv[2], std::atoi(argv[3]));
    if (mode == "sigbus" && argc == 3) return Sigbus(argv[2]);
    if (mode == "left-robust-lock" && argc == 3) return LeftRobustLock(std::string(argv[2]) == "1");
    if (mode == "shrunk-segment" && argc == 7) {
      return ShrunkSegment(argv[2], argv[3], std::string(argv[4]) == "truncated",
                           static_cast<std::size_t>(std::atol(argv[5])), std::atoi(argv[6]));
    }
    if (mode == "shrunk-queue" && argc == 4) return ShrunkQueue(argv[2], std::atoi(argv[3]));
    if (mode == "lock-stopped-holder" && argc == 5) {
      return LockStoppedHolder(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    }
    if (mode == "lock-killed-holder" && argc == 3) return LockKilledHolder(argv[2]);
    if (mode == "lock-creator" && argc == 4) return LockCreator(argv[2], argv[3]);
    if (mode == "lock-wrong-size-taker" && argc == 5) return LockWrongSizeTaker(argv[2], argv[3], std::atoi(argv[4]));
    if (mode == "queue" && argc >= 6) {
      return Queue(argv[2], argv[3], std::atoi(argv[4]), std::vector<std::string>(argv + 5, argv + argc));
    }
    if (mode.rfind("damaged-", 0) == 0 && argc == 5) {
      const std::string topic = mode == "damaged-queue-cuts" ? "zarn_telem" : "fs_in";
      DamagedTopic damaged(argv[2], argv[3], std::atoi(argv[4]), topic);
      if (mode == "damaged-segment-cuts") return damaged.SegmentCuts();
      if (mode == "damaged-segment-waiting-user") return damaged.SegmentWaitingUser();
      if (mode == "damaged-queue-cuts") return damaged.QueueCuts();
      if (mode == "damaged-segment-moved") return damaged.SegmentMoved();
      if (mode == "damaged-segment-set-up-in-zeros") return damaged.SegmentSetUpInZeros();
      if (mode == "damaged-segment-cut-unread") return damaged.SegmentCutUnread();
      if (mode == "damaged-segment-unusable") return damaged.SegmentUnusable();
    }
    if (mode == "rt-endpoints" && argc >= 5) {
      return RtEndpoints(argv[2], std::atoi(argv[3]), argv[4], std::vector<std::string>(argv + 5, argv + argc));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s %s: %s\n", argv[0], mode.c_str(), e.what());
    return 99;
  }
  std::fprintf(stderr,
               "usage: %s lock-taker <lock name> <counters fd> | sigbus <mode> | left-robust-lock <0|1> | shrunk-segment <prefix> <topic> "
               "<truncated|smaller-record> <size now> <report fd> | shrunk-queue <prefix> <report fd> | "
               "lock-stopped-holder <lock name> <raise fd> <counters fd> | lock-killed-holder <lock name> | "
               "lock-creator <lock name> <prefix> | lock-wrong-size-taker <lock name> <warning> <report fd> | rt-endpoints <prefix> <raise fd|-1> <pause|exit|wait:<fd>> <step>... | queue "
               "<prefix> <lock name> <raise fd|-1> <action> [<argument>...] | "
               "damaged-segment-cuts|damaged-segment-waiting-user|damaged-queue-cuts|damaged-segment-moved|"
               "damaged-segment-set-up-in-zeros|damaged-segment-cut-unread|damaged-segment-unusable <prefix> <lock name> "
               "<report fd>\n",
               argv[0]);
  return 64;
}
