// The built zarn meeting a broken /dev/shm: a /dev/shm too full for what it creates at its start
// (a clean refusal naming the object, the bytes it needs and the bytes free, and nothing of the
// failed start left behind), a creation lock cut to nothing (made anew) or made by root (named, with
// what to do), segments and a queue of the service left damaged before its start or cut under it
// while it runs (made anew by the service, their creator, and read again), and a segment of another
// user that a live process holds (the start refused, naming the holder). The first three run the
// service in a /dev/shm of its own: a tmpfs in a private mount name space, where the host allows one;
// the others use the test's prefix.
#include "zarnTestSupport.hpp"

#include "shmif/fieldStabilizationTopics.hpp"
#include "shmif/shmBoost.hpp"
#include "shmif/shmRt.hpp"
#include "shmif/vornTelemetry.hpp"
#include "vorn/testing/stallWitness.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vorn_sharedMemoryFaults_test {
namespace {

using namespace zarntest;
using vorn::common::shmif::ShmIf;
using vorn::testing::WaitFor;

constexpr int kNoPrivateDevShm = 77;
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;
constexpr std::size_t kDevShmSize = 1 << 20;

// Runs in the forked child before the program: a mount name space of its own, with a /dev/shm of
// 1 MiB in which `freeBytes` are left free (a file "filler" takes the rest). Exit 77 when the host
// does not allow it.
std::function<void()> PrivateDevShm(std::size_t freeBytes) {
  return [freeBytes] {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=1777") != 0) {
      _exit(kNoPrivateDevShm);
    }
    if (freeBytes == kDevShmSize) return;
    const int fd = open("/dev/shm/filler", O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0 || posix_fallocate(fd, 0, static_cast<off_t>(kDevShmSize - freeBytes)) != 0) _exit(kNoPrivateDevShm + 1);
    close(fd);
  };
}

// Says in the test's output that the check was left out, and returns the reason to skip with.
std::string NoPrivateDevShm() {
  std::cout << "[  NOTE    ] left out: this host gives the test no /dev/shm of its own (a tmpfs in a private mount "
               "name space needs CAP_SYS_ADMIN)"
            << std::endl;
  return "no private /dev/shm on this host";
}

// Empty when the user nobody may run the program (every folder on its path open to other users);
// otherwise says in the test's output that the check was left out and returns the reason to skip
// with (a checkout in a folder of mode 0700, as mktemp -d makes).
std::string NobodyCannotRun(const char* program) {
  const pid_t child = fork();
  if (child == 0) {
    if (setgroups(1, &kNogroup) != 0 || setgid(kNogroup) != 0 || setuid(kNobody) != 0) _exit(2);
    _exit(access(program, X_OK) == 0 ? 0 : 1);
  }
  int status = 0;
  if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  std::cout << "[  NOTE    ] left out: the user nobody (65534) may not run " << program
            << " here (a folder on its path is closed to other users)" << std::endl;
  return "the user nobody may not run the service here";
}

// The entries of the private /dev/shm, as the script around the program listed them after it ended.
std::vector<std::string> ListedAfter(const std::string& out) {
  const std::string marker = "== /dev/shm\n";
  const auto at = out.find(marker);
  std::vector<std::string> names;
  if (at == std::string::npos) return names;
  std::istringstream lines(out.substr(at + marker.size()));
  for (std::string line; std::getline(lines, line);) names.push_back(line);
  return names;
}

class ZarnSharedMemoryFaults : public ZarnFixture {};

// In a /dev/shm of its own (a tmpfs of 1 MiB in a private mount name space, filled up to what each
// row leaves free), the service with both field-stabilization bridges starts with the bare names a
// deployment has. What it makes in order: the creation lock (one page), fs_in (240 bytes) and its
// user record (2048), the queue fs_in_telem (20208), fs_out, its record and fs_out_telem, the
// telemetry line queue (28208), ...; each object takes whole pages of 4096 bytes.
TEST_F(ZarnSharedMemoryFaults, ADevShmTooFullForItsStartIsRefusedNamingWhatDoesNotFitAndLeavesNothing) {
  struct Case {
    std::size_t freeBytes;
    const char* error;                // the ERROR that ends the start
    const char* warning;              // a WARN before it, or empty
    std::vector<std::string> left;    // what is in /dev/shm afterwards
  };
  const std::vector<std::string> lockOnly{"filler", "sem.shm_mtx"};
  const Case cases[] = {
      {0,
       "No space in /dev/shm for the shared-memory creation lock /dev/shm/sem.shm_mtx: it needs 4096 bytes (32 in pages "
       "of 4096), 0 bytes are free",
       "", {"filler"}},
      {4096,
       "No space in /dev/shm for the shared-memory segment /dev/shm/fs_in: it needs 4096 bytes (240 in pages of 4096), "
       "0 bytes are free",
       "", lockOnly},
      {8192,
       "No space in /dev/shm for the message queue /dev/shm/fs_in_telem: it needs 20480 bytes (20208 in pages of "
       "4096), 0 bytes are free",
       "Shared memory fs_in: its user record fs_in.users cannot be kept (No space in /dev/shm for the shared-memory "
       "user record /dev/shm/fs_in.users: it needs 4096 bytes (2048 in pages of 4096), 0 bytes are free)",
       lockOnly},
      {20480,
       "No space in /dev/shm for the message queue /dev/shm/fs_in_telem: it needs 20480 bytes (20208 in pages of "
       "4096), 8192 bytes are free",
       "", lockOnly},
      {65536,
       "No space in /dev/shm for the message queue /dev/shm/vorn_telemetry_queue: it needs 28672 bytes (28208 in pages "
       "of 4096), 24576 bytes are free",
       "", lockOnly},
  };
  const std::string config = WriteConfig(FieldStabilizationYaml(false));
  std::vector<std::string> args{"-c", "\"$0\" \"$@\"; code=$?; echo '== /dev/shm'; ls -A /dev/shm; exit $code",
                                ZARN_PROGRAM};
  for (auto& arg : Arguments(config)) args.push_back(arg);
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} bytes free", c.freeBytes));
    vorn::testing::Program program("/bin/sh", args, dir.Path(), fmt::format("free{}", c.freeBytes), {},
                                   PrivateDevShm(c.freeBytes));
    const int code = program.Wait(30s);
    if (code == kNoPrivateDevShm) GTEST_SKIP() << NoPrivateDevShm();
    EXPECT_EQ(code, 1) << program.Out() << program.Err();
    EXPECT_NE(program.Out().find(fmt::format(", ERROR, zarn, {}\n", c.error)), std::string::npos)
        << "no ERROR '" << c.error << "':\n"
        << program.Out();
    if (*c.warning != '\0') {
      EXPECT_NE(program.Out().find(fmt::format(", WARN, zarn, {}", c.warning)), std::string::npos)
          << "no WARN '" << c.warning << "':\n"
          << program.Out();
    }
    EXPECT_EQ(ListedAfter(program.Out()), c.left) << program.Out();
  }
}

// The machine's creation lock cut to 0 bytes (every start of the service ended by SIGBUS, exit 135):
// made anew in place, with one WARN naming it, and the service starts.
TEST_F(ZarnSharedMemoryFaults, ACreationLockCutToNothingIsMadeAnewAndTheServiceStarts) {
  std::vector<std::string> args{"-c", "\"$0\" \"$@\"; code=$?; echo \"lock: $(stat -c %s /dev/shm/sem.shm_mtx)\"; exit $code",
                                ZARN_PROGRAM};
  for (auto& arg : Arguments(WriteConfig(FieldStabilizationYaml(false)))) args.push_back(arg);
  const auto prepare = [] {
    PrivateDevShm(kDevShmSize)();
    const int fd = open("/dev/shm/sem.shm_mtx", O_WRONLY | O_CREAT | O_EXCL, 0660);
    if (fd < 0 || fchmod(fd, 0660) != 0) _exit(kNoPrivateDevShm + 1);
    close(fd);
  };
  vorn::testing::Program program("/bin/sh", args, dir.Path(), "truncated", {}, prepare);
  if (!WaitServing(program) && program.Wait(1s) == kNoPrivateDevShm) GTEST_SKIP() << NoPrivateDevShm();
  EXPECT_NE(program.Out().find(", WARN, zarn, The shared-memory creation lock /dev/shm/sem.shm_mtx was damaged (owner "
                               "root (0), group root (0), mode 0660, 0 bytes, where a lock has 32): made anew, free\n"),
            std::string::npos)
      << program.Out() << program.Err();
  EXPECT_EQ(Std()->Exit(), "OK");
  EXPECT_EQ(program.Wait(), 0) << program.Out() << program.Err();
  EXPECT_NE(program.Out().find("lock: 32\n"), std::string::npos) << program.Out();
}

// Root ran the system once, and left the lock root's (0660, root's group): the service run by
// another user of the deployment ends at once, naming the lock, whose it is and what to do.
TEST_F(ZarnSharedMemoryFaults, ACreationLockOfRootThatTheServicesUserCannotOpenEndsItsStartSayingWhatToDo) {
  if (const auto why = NobodyCannotRun(ZARN_PROGRAM); !why.empty()) GTEST_SKIP() << why;
  std::filesystem::permissions(dir.Path(), std::filesystem::perms::all);  // the service's user writes its files here
  std::vector<std::string> args{"-c", "exec \"$0\" \"$@\"", ZARN_PROGRAM};
  for (auto& arg : Arguments(WriteConfig(FieldStabilizationYaml(false)))) args.push_back(arg);
  const auto prepare = [] {
    PrivateDevShm(kDevShmSize)();
    sem_t* lock = sem_open("/shm_mtx", O_CREAT | O_EXCL, 0660, 1);
    if (lock == SEM_FAILED || chmod("/dev/shm/sem.shm_mtx", 0660) != 0) _exit(kNoPrivateDevShm + 1);
    sem_close(lock);
    if (setgroups(1, &kNogroup) != 0 || setgid(kNogroup) != 0 || setuid(kNobody) != 0) _exit(kNoPrivateDevShm + 2);
  };
  vorn::testing::Program program("/bin/sh", args, dir.Path(), "rootlock", {}, prepare);
  const int code = program.Wait(30s);
  if (code == kNoPrivateDevShm) GTEST_SKIP() << NoPrivateDevShm();
  EXPECT_EQ(code, 1) << program.Out() << program.Err();
  EXPECT_NE(program.Out().find(
                ", ERROR, zarn, Cannot open the shared-memory creation lock /dev/shm/sem.shm_mtx: Permission denied "
                "(owner root (0), group root (0), mode 0660, 32 bytes; this process runs as user nobody (65534)). Give "
                "it the deployment's group and mode 0660 (chgrp <group> /dev/shm/sem.shm_mtx && chmod 0660 "
                "/dev/shm/sem.shm_mtx), or remove it (rm /dev/shm/sem.shm_mtx) while no process of the deployment "
                "runs\n"),
            std::string::npos)
      << program.Out() << program.Err();
}

// How many times the text is in the program's output.
std::size_t Occurrences(const std::string& out, const std::string& text) {
  std::size_t n = 0;
  for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
  return n;
}

// A file of `size` zero bytes under the name (what a cut grown back at once, or a creation cut short,
// leaves), made by this process (the deployment's user) with the deployment's mode.
void MakeZeros(const std::string& path, std::size_t size) {
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0660);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(fchmod(fd, 0660), 0);
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
  close(fd);
}

// Cut to 0 bytes and grown back at once to its size (all zeros): the file under the name now, which
// the service may make anew between the two (the new file under the name is left as it is).
void CutAndRegrow(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0) << path;
  struct stat st {};
  EXPECT_EQ(fstat(fd, &st), 0) << path;
  EXPECT_EQ(ftruncate(fd, 0), 0) << path;
  EXPECT_EQ(ftruncate(fd, st.st_size), 0) << path;
  close(fd);
}

// fs_in, fs_out, vorn_state and the queue zarn_telem left as a cut (or a crash in the middle of their
// creation) leaves them, with no process attached: the service that creates them makes each anew at
// its start, with one WARN naming it and what was wrong, and runs. Before, every start ended with
// "Shared memory fs_in: it holds 0 bytes of data, the topic table says 160; left as it is", exit 1.
TEST_F(ZarnSharedMemoryFaults, AStartAfterItsSegmentsAndQueueWereCutMakesEachAnewWithOneWarn) {
  struct Damaged {
    const char* topic;
    std::size_t size;  // the file's size, all zeros
    std::string warning;
  };
  const Damaged damaged[] = {
      {"fs_in", 240, "it holds 0 bytes of data, the topic table says 160"},
      {"fs_out", 232, "it holds 0 bytes of data, the topic table says 152"},
      {"vorn_state", 136, "it holds 0 bytes of data, the topic table says 56"},
      {"zarn_telem", 7408, "its maker has not finished it after 100 ms"},
  };
  for (const auto& d : damaged) MakeZeros("/dev/shm/" + prefix + d.topic, d.size);
  auto program = Start(WriteConfig(FieldStabilizationYaml(false)));
  ASSERT_TRUE(WaitServing(*program)) << program->Out() << program->Err();
  auto std = Std();
  EXPECT_EQ(std->Init(), "OK");
  EXPECT_EQ(std->Enable(), "OK");
  for (const auto& d : damaged) {
    const std::string warning =
        std::string(d.topic) == "zarn_telem"
            ? fmt::format(", WARN, zarn, Message queue /dev/shm/{}{}: {}; no live process holds it: made anew\n", prefix,
                          d.topic, d.warning)
            : fmt::format(", WARN, zarn, Shared memory {}{}: {}; no live process holds it: made anew\n", prefix, d.topic,
                          d.warning);
    EXPECT_TRUE(program->WaitForOutput(warning, 10s)) << "no WARN '" << warning << "':\n" << program->Out();
  }
  // Made anew whole: the data size in each segment's header is the table's.
  ShmSetup setup(prefix);
  ShmIf registry;
  vorn::common::shmif::ShmReaderRT controller(registry, "fs_in");
  vorn::common::shmif::FieldStablizationTopicIn record{};
  EXPECT_TRUE(WaitFor([&] { return controller.TimedReceive(&record, std::chrono::milliseconds(20)); }, 5s))
      << "no record of the service in fs_in made anew";
  EXPECT_EQ(std->Exit(), "OK");
  EXPECT_EQ(program->Wait(), 0) << program->Out();
  const std::string out = program->Out();
  EXPECT_EQ(Occurrences(out, "made anew"), 4u) << out;
  EXPECT_EQ(out.find(", ERROR, "), std::string::npos) << out;
}

// Under the running service (Enabled, its field-stabilization input writing fs_in every
// millisecond, its publisher writing vorn_state and zarn_telem every 50 ms), each is cut to 0 bytes
// and grown back at once, with a controller reading fs_in and a supervisor's readers on vorn_state
// and zarn_telem: the service makes each anew with one WARN, the readers attach again and records
// arrive; no queue error is logged (before: "Boost exception: ... library_error" 21 times a second,
// and the telemetry stopped for good). fs_in cut to 0 bytes again is made anew without a line (the
// decade rule), fs_out (which the service reads) with one.
TEST_F(ZarnSharedMemoryFaults, ItsSegmentsAndQueueCutUnderTheRunningServiceAreMadeAnewAndReadAgain) {
  auto program = Start(WriteConfig(FieldStabilizationYaml(false)));
  ASSERT_TRUE(WaitServing(*program)) << program->Out() << program->Err();
  auto std = Std();
  ASSERT_EQ(std->Init(), "OK");
  ASSERT_EQ(std->Enable(), "OK");
  ShmSetup setup(prefix);
  ShmIf registry;
  vorn::common::shmif::ShmReaderRT controller(registry, "fs_in");
  vorn::common::shmif::ShmReaderRT state(registry, "vorn_state");
  vorn::common::shmif::ShmReaderBoost streams(registry, "zarn_telem");
  // Whether each reader gets a record within the bound.
  const auto flowing = [&](const char* topic) -> bool {
    std::array<std::uint8_t, 256> buffer{};
    const std::string which = topic;
    return WaitFor(
        [&] {
          if (which == "fs_in") return controller.TimedReceive(buffer.data(), std::chrono::milliseconds(5));
          if (which == "vorn_state") return state.TimedReceive(buffer.data(), std::chrono::milliseconds(5));
          return streams.TimedReceive(buffer.data(), std::chrono::milliseconds(5));
        },
        5s);
  };
  for (const char* topic : {"fs_in", "vorn_state", "zarn_telem"}) ASSERT_TRUE(flowing(topic)) << topic;

  // What the break found depends on when the service looked: during the cut (0 bytes) or after it
  // (the right size, all zeros); either way one WARN says it made the topic anew. The second break of
  // an endpoint writes no line (the decade rule: its 1st, 10th, 100th ... break).
  struct Cut {
    const char* topic;
    bool regrow;
    std::string warning;  // the WARN's beginning, which ends with ": made anew"; empty: no line
    std::size_t size;     // the file's size once made anew
  };
  const Cut cuts[] = {
      {"fs_in", true, fmt::format("Shared memory {}fs_in: its segment shrank or was made anew under this endpoint: ", prefix),
       240},
      {"vorn_state", true,
       fmt::format("Shared memory {}vorn_state: its segment shrank or was made anew under this endpoint: ", prefix), 136},
      {"zarn_telem", true, fmt::format("Message queue {}zarn_telem: its ", prefix), 7408},
      {"fs_in", false, "", 240},
      {"fs_out", false,
       fmt::format("Shared memory {}fs_out: its segment shrank or was made anew under this endpoint: 0 bytes now, 232 "
                   "expected (80 + 152)",
                   prefix),
       232},
  };
  for (const auto& c : cuts) {
    SCOPED_TRACE(fmt::format("{} {}", c.topic, c.regrow ? "cut and grown back" : "cut to 0 bytes"));
    const std::string path = "/dev/shm/" + prefix + c.topic;
    struct stat cut {};
    ASSERT_EQ(stat(path.c_str(), &cut), 0);
    const std::size_t before = program->Out().size();
    if (c.regrow) {
      CutAndRegrow(path);
    } else {
      ASSERT_EQ(truncate(path.c_str(), 0), 0);
    }
    // Made anew: another file under the name, of the topic's size.
    EXPECT_TRUE(WaitFor(
        [&] {
          struct stat now {};
          return stat(path.c_str(), &now) == 0 && now.st_ino != cut.st_ino && static_cast<std::size_t>(now.st_size) == c.size;
        },
        5s))
        << "not made anew";
    // The lines since the cut: one WARN that begins as expected and ends with ": made anew", or none.
    const std::string line = ", WARN, zarn, " + c.warning;
    const auto warned = [&] {
      const std::string out = program->Out().substr(before);
      if (c.warning.empty()) return Occurrences(out, "made anew") == 0;
      const auto at = out.find(line);
      const auto end = at == std::string::npos ? at : out.find('\n', at);
      return end != std::string::npos && out.compare(end - 11, 11, ": made anew") == 0 &&
             Occurrences(out, ": made anew\n") == 1;
    };
    EXPECT_TRUE(WaitFor(warned, 5s)) << "not one WARN '" << line << "...: made anew' (or none):\n" << program->Out();
    if (std::string(c.topic) != "fs_out") {
      EXPECT_TRUE(flowing(c.topic)) << "no record of the service after the topic was made anew";
    }
  }
  EXPECT_EQ(std->GetStatus(), "On;Operational");
  EXPECT_EQ(std->Exit(), "OK");
  EXPECT_EQ(program->Wait(), 0) << program->Out();
  const std::string out = program->Out();
  EXPECT_EQ(Occurrences(out, "Boost exception"), 0u) << out;
  EXPECT_EQ(Occurrences(out, ", ERROR, "), 0u) << out;
}

// Waits up to 10 s for `receive` to bring a record: it must come within a second of `from`, the
// moment the segment was damaged or the service enabled again. A later one fails the check unless
// the host kept the test from running by as much (the stall witness): then it is left out, said in
// the test's output.
void ExpectRecordsWithinASecond(const std::string& what, Clock::time_point from, const std::function<bool()>& receive,
                                const vorn::testing::StallWitness& witness) {
  const bool came = WaitFor(receive, 10s);
  const auto to = Clock::now();
  ASSERT_TRUE(came) << what << ": no record of the service in 10 s";
  if (to - from <= 1s) return;
  const auto judgement = witness.Judge({from, to, to - from, 1s});
  if (judgement.hostStalled) {
    vorn::testing::NoteHostStalled("host_stalled", "left out: " + what + " within a second: " + judgement.text);
    return;
  }
  ADD_FAILURE() << what << ": the first record came " << vorn::testing::Ms(to - from) << " ms later, past a second ("
                << judgement.text << ")";
}

// A controller (this process) reading fs_in of the running service, through what made its segment
// anew before: the file grown by a page or cut to 100 bytes with its header kept (nothing faults and
// the header reads whole), under the running service and while the service is restarted (made anew
// at its attach); the file cut to half while no controller reads; the file cut to 0 bytes and grown back
// every 5 ms for 5 s while the controller reads fs_in and a supervisor's reader vorn_state. Records
// reach each reader again within a second every time. Before: none after the making anew (the
// controller stayed on the file the service had left) until the controller restarted; no repair of
// the cut to half, and a controller that started afterwards never attached; and mostly, after the
// cuts, fs_in and vorn_state left as zeros with the service writing into memory of its own for good.
TEST_F(ZarnSharedMemoryFaults, AControllerGetsRecordsAgainWithinASecondWheneverItsSegmentIsMadeAnew) {
  vorn::testing::StallWitness witness;
  const std::string config = WriteConfig(FieldStabilizationYaml(false));
  auto program = Start(config);
  ASSERT_TRUE(WaitServing(*program)) << program->Out() << program->Err();
  auto std = Std();
  ASSERT_EQ(std->Init(), "OK");
  ASSERT_EQ(std->Enable(), "OK");
  ShmSetup setup(prefix);
  ShmIf registry;
  const std::string fsIn = "/dev/shm/" + prefix + "fs_in";
  const std::string vornState = "/dev/shm/" + prefix + "vorn_state";
  vorn::common::shmif::FieldStablizationTopicIn record{};
  auto controller = std::make_unique<vorn::common::shmif::ShmReaderRT>(registry, "fs_in");
  const auto fromController = [&] { return controller->TimedReceive(&record, std::chrono::milliseconds(5)); };
  ExpectRecordsWithinASecond("fs_in at the start", Clock::now(), fromController, witness);

  for (const off_t size : {off_t{240 + 4096}, off_t{100}}) {
    for (const bool restart : {false, true}) {
      const std::string what =
          fmt::format("fs_in {} bytes, {}", size, restart ? "while the service was restarted" : "under the running service");
      SCOPED_TRACE(what);
      if (restart) {
        ASSERT_EQ(std->Exit(), "OK");
        ASSERT_EQ(program->Wait(), 0) << program->Out();
      }
      struct stat before {};
      ASSERT_EQ(stat(fsIn.c_str(), &before), 0);
      ASSERT_EQ(truncate(fsIn.c_str(), size), 0);
      auto from = Clock::now();
      if (restart) {
        program = Start(config);
        ASSERT_TRUE(WaitServing(*program)) << program->Out() << program->Err();
        std = Std();
        ASSERT_EQ(std->Init(), "OK");
        ASSERT_EQ(std->Enable(), "OK");
        from = Clock::now();
      }
      // A record of the segment made anew: the controller has left the damaged one.
      const std::uint64_t breaks = controller->Breaks();
      ExpectRecordsWithinASecond(
          what, from, [&] { return fromController() && controller->Breaks() > breaks && !controller->Broken(); },
          witness);
      struct stat now {};
      EXPECT_TRUE(stat(fsIn.c_str(), &now) == 0 && now.st_ino != before.st_ino && now.st_size == 240)
          << what << ": not made anew";
      // The running service finds it at its look at the file, the restarted one at its attach.
      const std::string warning =
          restart ? fmt::format(", WARN, zarn, Shared memory {}fs_in: it has {} bytes, a segment of the topic has 240 "
                                "(80 + 160); made anew (process {} (",
                                prefix, size, getpid())
                  : fmt::format(", WARN, zarn, Shared memory {}fs_in: its segment {} under this endpoint: {} bytes now, "
                                "240 expected (80 + 160): made anew\n",
                                prefix, size > 240 ? "grew" : "shrank or was made anew", size);
      EXPECT_TRUE(program->WaitForOutput(warning, 5s)) << "no WARN '" << warning << "':\n" << program->Out();
    }
  }

  // Cut to half with no controller attached; one that starts afterwards reads.
  controller.reset();
  ASSERT_EQ(truncate(fsIn.c_str(), 120), 0);
  const auto cut = Clock::now();
  ASSERT_TRUE(WaitFor(
      [&] {
        struct stat now {};
        return stat(fsIn.c_str(), &now) == 0 && now.st_size == 240;
      },
      5s))
      << "fs_in cut to half without a reader was not made anew:\n" << program->Out();
  controller = std::make_unique<vorn::common::shmif::ShmReaderRT>(registry, "fs_in");
  ExpectRecordsWithinASecond("fs_in cut to half without a reader", cut, fromController, witness);

  // Cut and grown back every 5 ms for 5 s while both are read.
  vorn::common::shmif::ShmReaderRT supervisor(registry, "vorn_state");
  vorn::common::shmif::VornControlState state{};
  const auto fromSupervisor = [&] { return supervisor.TimedReceive(&state, std::chrono::milliseconds(5)); };
  ExpectRecordsWithinASecond("vorn_state at the start", Clock::now(), fromSupervisor, witness);
  std::atomic<bool> cutting{true};
  std::thread readers([&] {
    while (cutting) {
      fromController();
      fromSupervisor();
    }
  });
  const auto until = Clock::now() + 5s;
  while (Clock::now() < until) {
    for (const auto& path : {fsIn, vornState}) {
      struct stat st {};
      if (stat(path.c_str(), &st) == 0 && truncate(path.c_str(), 0) == 0) truncate(path.c_str(), st.st_size);
    }
    std::this_thread::sleep_for(5ms);
  }
  cutting = false;
  readers.join();
  const auto cutsEnded = Clock::now();
  ExpectRecordsWithinASecond("fs_in after the cuts", cutsEnded, fromController, witness);
  ExpectRecordsWithinASecond("vorn_state after the cuts", cutsEnded, fromSupervisor, witness);
  EXPECT_EQ(std->GetStatus(), "On;Operational");
  EXPECT_EQ(std->Exit(), "OK");
  EXPECT_EQ(program->Wait(), 0) << program->Out();
  EXPECT_EQ(Occurrences(program->Out(), "Boost exception"), 0u) << program->Out();
}

// A segment of the service made by a user outside the deployment and held by a live process of that
// user: the start is refused once (not a second time by the program's own end), naming the file, its
// owner, the holder (pid and program) and the command that clears it; the segment is left as it is.
TEST_F(ZarnSharedMemoryFaults, ASegmentOfAnotherUserThatALiveProcessHoldsEndsTheStartNamingTheHolder) {
  if (geteuid() != 0) {
    std::cout << "[  NOTE    ] left out: making a segment as the user nobody needs root" << std::endl;
    GTEST_SKIP() << "making a segment as the user nobody needs root";
  }
  const std::string path = "/dev/shm/" + prefix + "fs_in";
  vorn::testing::ChildProcess holder([&] {
    if (setgroups(1, &kNogroup) != 0 || setgid(kNogroup) != 0 || setuid(kNobody) != 0) return 90;
    prctl(PR_SET_NAME, "fs_controller");
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0660);
    if (fd < 0 || fchmod(fd, 0660) != 0 || ftruncate(fd, 240) != 0) return 10;
    const std::uint64_t dataSize = 160;
    if (pwrite(fd, &dataSize, sizeof dataSize, 72) != sizeof dataSize) return 11;
    if (mmap(nullptr, 240, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) == MAP_FAILED) return 12;
    pause();
    return 0;
  });
  ASSERT_TRUE(WaitFor(
      [&] {
        std::ifstream maps(fmt::format("/proc/{}/maps", holder.Pid()));
        const std::string text((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
        return text.find(path) != std::string::npos;
      },
      10s))
      << "the holder did not make and map its segment";
  auto program = Start(WriteConfig(FieldStabilizationYaml(false)));
  bool serving = WaitServing(*program);
  if (serving) {
    auto std = Std();
    std->Init();
  }
  EXPECT_EQ(program->Wait(30s), 1) << program->Out();
  const std::string refusal = fmt::format(
      ", ERROR, zarn, Refusing the shared-memory segment {0}: owner nobody (65534), group nogroup (65534), mode 0660; "
      "it must be owned by this process's user or root or belong to one of its groups, and give others no access. It "
      "is held by process {1} (fs_controller); once that process has ended, remove it as nobody (65534) or root: rm "
      "{0}\n",
      path, holder.Pid());
  EXPECT_EQ(Occurrences(program->Out(), refusal), 1u) << "not once '" << refusal << "':\n" << program->Out();
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody) << "the refused segment was changed";
  holder.Kill(SIGKILL);
  holder.Wait(10s);
}

}  // namespace
}  // namespace vorn_sharedMemoryFaults_test
