// The built zarn meeting a broken /dev/shm: a /dev/shm too full for what it creates at its start
// (a clean refusal naming the object, the bytes it needs and the bytes free, and nothing of the
// failed start left behind), a creation lock cut to nothing (made anew) or made by root (named, with
// what to do), and a segment of the running service cut short under it (the service lives on,
// reports it once and attaches again when the segment is made anew). All but the last run the
// service in a /dev/shm of its own: a tmpfs in a private mount name space, where the host allows one.
#include "zarnTestSupport.hpp"

#include "shmif/shmRt.hpp"
#include "shmif/fieldStabilizationTopics.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <semaphore.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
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

// The running service's fs_in (which its field-stabilization input writes every millisecond) is cut
// to 0 bytes under it: it goes on, says so once, and writes to the segment that a controller makes
// anew.
TEST_F(ZarnSharedMemoryFaults, ASegmentCutShortUnderTheServiceIsReportedOnceAndAttachedAgainWhenMadeAnew) {
  auto program = Start(WriteConfig(FieldStabilizationYaml(false)));
  ASSERT_TRUE(WaitServing(*program)) << program->Out() << program->Err();
  auto std = Std();
  ASSERT_EQ(std->Init(), "OK");
  ASSERT_EQ(std->Enable(), "OK");
  const std::string name = prefix + "fs_in";
  const std::string path = "/dev/shm/" + name;
  ASSERT_EQ(truncate(path.c_str(), 0), 0);
  const std::string broken = fmt::format(
      ", ERROR, zarn, Shared memory {}: its segment shrank or was made anew under this endpoint: 0 bytes now, 240 "
      "expected (80 + 160); the topic is broken until its creator makes it anew",
      name);
  ASSERT_TRUE(program->WaitForOutput(broken, 5s)) << program->Out() << program->Err();
  EXPECT_EQ(std->GetStatus(), "On;Operational");

  // A controller makes fs_in anew: the service attaches to it and its records arrive.
  ASSERT_EQ(unlink(path.c_str()), 0);
  ShmSetup setup(prefix);
  ShmIf registry;
  vorn::common::shmif::ShmReaderRT controller(registry, "fs_in");
  EXPECT_TRUE(program->WaitForOutput(fmt::format(", WARN, zarn, Shared memory {}: attached again, to the segment made anew", name), 5s))
      << program->Out();
  vorn::common::shmif::FieldStablizationTopicIn record{};
  EXPECT_TRUE(WaitFor([&] { return controller.TimedReceive(&record, std::chrono::milliseconds(20)); }, 5s))
      << "no record of the service in the segment made anew";
  EXPECT_EQ(std->GetStatus(), "On;Operational");
  EXPECT_EQ(std->Exit(), "OK");
  EXPECT_EQ(program->Wait(), 0) << program->Out();
  const std::string out = program->Out();
  std::size_t reports = 0;
  for (auto at = out.find(broken); at != std::string::npos; at = out.find(broken, at + 1)) ++reports;
  EXPECT_EQ(reports, 1u) << out;
}

}  // namespace
}  // namespace vorn_sharedMemoryFaults_test
