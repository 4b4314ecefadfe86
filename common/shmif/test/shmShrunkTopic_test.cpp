// A topic whose file shrinks under its endpoints (truncated, or made anew in place with O_TRUNC and
// a smaller record) kills no process: the break is reported once per endpoint with the size now and
// the size expected, the endpoints write and read nothing meanwhile, a segment or queue of the wrong
// size under the name is refused once, and the endpoints attach again when the creator makes the
// topic anew. The endpoints run in a child process, so that a process the break kills fails the test
// with its signal. The process's SIGBUS handler passes every other SIGBUS on to the handler before
// it, or to the default action (a fresh process of shmif_test_child each).
#include "shmif/shmBoost.hpp"
#include "shmif/shmCreationLock.hpp"
#include "shmif/shmMappingGuard.hpp"
#include "shmif/shmRt.hpp"

#include "shmTestSupport.hpp"
#include "skolt/logCapture.hpp"
#include "skolt/logger.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

namespace vorn_shmShrunkTopic_test {
namespace {

using namespace vorn::common::shmif;
using namespace std::chrono_literals;
using shmtest::Record;
using vorn::testing::ChildProcess;
using WriteResult = ShmWriterRT::WriteResult;

namespace bip = boost::interprocess;

enum class Damage {
  kTruncated,           // the file cut to 0 bytes
  kSmallerRecordInPlace,  // opened with O_TRUNC and made a segment of a 24-byte record, as a peer would
};

void Apply(Damage damage, const std::string& path) {
  if (damage == Damage::kTruncated) {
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

// Calls step until it returns true, for at most the bound (the endpoints try to attach again every
// kAttachAgainInterval).
template <class F>
bool Within(std::chrono::milliseconds bound, F&& step) {
  return vorn::testing::WaitFor(std::forward<F>(step), bound);
}

TEST(ShmShrunkTopic, ASegmentCutShortUnderItsEndpointsKillsNoneAndIsAttachedAgainWhenMadeAnew) {
  struct Case {
    const char* what;
    const char* topic;
    Damage damage;
    std::size_t sizeNow;  // the file's size after the damage
  };
  const Case cases[] = {
      {"fs_in truncated to 0 bytes (the next access faults)", "fs_in", Damage::kTruncated, 0},
      {"fs_in made anew in place with a 24-byte record (its one page stays: no fault, the header tells)", "fs_in",
       Damage::kSmallerRecordInPlace, 104},
      {"gp1_wfs_img made anew in place with a 24-byte record (the slot's pages fault)", "gp1_wfs_img",
       Damage::kSmallerRecordInPlace, 104},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    shmtest::ShmEnv env;
    shmtest::ChildReport report;
    const std::string path = env.Path(c.topic);
    const std::string name = env.Prefix() + c.topic;
    vorn::common::GetLogger();  // the log's writer thread starts here: the forked child may start none
    ChildProcess child([&] {
      vorn::common::LogCapture log;
      ShmIf registry;
      const std::size_t size = registry.GetQueueSize(c.topic);
      ShmWriterRT writer(registry, c.topic);
      ShmReaderRT reader(registry, c.topic);
      std::vector<std::uint8_t> buffer(size);
      if (!report.Check(writer.TimedWrite(Record(size, 1).data(), 1s) == WriteResult::kWritten &&
                            reader.TimedReceive(buffer.data(), 1s) && buffer == Record(size, 1),
                        "the first sample did not pass")) {
        return report.Status();
      }
      Apply(c.damage, path);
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
                      name, c.sizeNow, size + 80, size);
      report.Check(log.Count(vorn::common::kErrorLevel, broken) == 2 && log.CountAtLevel(vorn::common::kErrorLevel) == 2,
                   "not one ERROR per endpoint, or not '" + broken + "':\n" + log.Dump());

      // Another segment of the wrong size under the name: refused once, as at a first attach.
      shm_unlink(name.c_str());
      MakeWrongSegment(name);
      const std::string refused = fmt::format(
          "Shared memory {}: it has 104 bytes, a segment of the topic has {} (80 + {}); left as it is", name, size + 80,
          size);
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
      ShmWriterRT creator(registry, c.topic);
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
      report.Check(log.CountAtLevel(vorn::common::kErrorLevel) == 4, "more ERRORs than the breaks and refusals:\n" +
                                                                          log.Dump());
      return report.Status();
    });
    const auto code = child.Wait(30s);
    ASSERT_TRUE(code.has_value()) << "the endpoints' process did not end (killed by signal " << child.Signal() << ")";
    EXPECT_EQ(*code, 0) << report.Text();
    EXPECT_FALSE(shmtest::Exists(path)) << "the segment outlived its endpoints";
  }
}

TEST(ShmShrunkTopic, AQueueCutShortUnderItsEndpointsKillsNoneAndIsAttachedAgainWhenMadeAnew) {
  shmtest::ShmEnv env;
  shmtest::ChildReport report;
  const std::string topic = "zarn_telem";  // 48-byte messages: 7408 bytes, two pages
  const std::string path = env.Path(topic);
  const std::string name = env.Prefix() + topic;
  vorn::common::GetLogger();  // the log's writer thread starts here: the forked child may start none
  ChildProcess child([&] {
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
    report.Check(thrown == refused, "a new endpoint did not refuse the cut queue with '" + refused + "' but '" + thrown +
                                        "':\n" + log.Dump());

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
  });
  const auto code = child.Wait(30s);
  ASSERT_TRUE(code.has_value()) << "the endpoints' process did not end (killed by signal " << child.Signal() << ")";
  EXPECT_EQ(*code, 0) << report.Text();
}

// Every mapping of a topic is guarded while it is mapped, and no longer: a range left in the table
// after its unmapping could one day cover another mapping of the process.
TEST(ShmShrunkTopic, EveryMappingIsGuardedWhileMappedAndNoLonger) {
  shmtest::ShmEnv env;
  ShmIf registry;
  const std::size_t before = GuardedMappings();
  {
    ShmWriterRT writer(registry, "fs_in");
    ShmReaderRT reader(registry, "fs_in");
    ShmWriterBoost queue(registry, "fs_in_telem");
    EXPECT_EQ(GuardedMappings(), before + 3) << "two segment endpoints and a queue";
    ShmCreationLock lock;
    EXPECT_EQ(GuardedMappings(), before + 4) << "and the lock while it is held";
  }
  EXPECT_EQ(GuardedMappings(), before);
}

// What the handler does with each SIGBUS, in a fresh process each (the handler is installed once
// per process, by ShmIf::Setup or the first guarded mapping, in front of what was there then).
TEST(ShmShrunkTopic, EverySigbusButAGuardedMappingsFaultGoesOnAsBefore) {
  struct Case {
    const char* mode;
    int exitCode;  // -1: killed
    int signal;
  };
  const Case cases[] = {
      {"guarded", 0, 0},                        // the guarded mapping reads as zeros; the process goes on
      {"guarded-with-previous-handler", 0, 0},  // the previous handler is not called for it
      {"unguarded-with-previous-handler", 42, 0},  // another fault goes to the previous handler
      {"unguarded-default", -1, SIGBUS},           // without one, it ends the process as before
      {"sent-default", -1, SIGBUS},                // a SIGBUS sent by a process is not swallowed
      {"installed-by-setup", 42, 0},  // Setup puts the handler in front of the program's, which still gets the rest
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ChildProcess child({SHMIF_TEST_CHILD, "sigbus", c.mode});
    const auto code = child.Wait(10s);
    if (c.exitCode >= 0) {
      EXPECT_EQ(code, std::optional<int>(c.exitCode)) << "signal " << child.Signal();
    } else {
      EXPECT_FALSE(code.has_value()) << "exit code " << code.value_or(-1);
      EXPECT_EQ(child.Signal(), c.signal);
    }
  }
}

}  // namespace
}  // namespace vorn_shmShrunkTopic_test
