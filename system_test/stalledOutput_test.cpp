// A reader of the programs' standard output that stops reading (a terminal paused with Ctrl-S, a
// pager, a stuck log collector) holds neither the mirrors nor the commands (skolt/outputQueue.hpp):
// vornsup's standard output and error, which zarn inherits, go into a pipe of one page that the test
// stops reading for a minute. Meanwhile zarn's threads are held up once as a busy host holds them
// (their repeating conditions log), a client sends Ping to vornsup as fast as it is answered and an
// operator sends zarn a refused SetMode a second (both log each request): the M4 and M5 commands go
// on at the rate they had, every request is answered, and once the pipe is read again vornsup's log
// says how many lines it dropped and over what time; no process has ended.
#include "systemTestSupport.hpp"

#include "vorn/testing/cpuWait.hpp"
#include "vorn/testing/stallWitness.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <iomanip>
#include <mutex>
#include <sstream>
#include <thread>

namespace vorn_stalledOutput_test {
namespace {

using namespace std::chrono_literals;
using vorn::testing::StallWitness;
using vorn::testing::WaitFor;

constexpr auto kStall = 60s;   // the pipe left unread
constexpr auto kWindow = 5s;   // the command rates are compared over windows of this length
constexpr auto kBefore = 10s;  // the rates before the stall

// A pipe of one page (F_SETPIPE_SZ 4096) for the programs' standard output and error, and a reader of
// the test's that copies what comes into a file while it is told to read.
class OutputPipe {
 public:
  OutputPipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    m_read = fds[0];
    m_write = fds[1];
    m_size = ::fcntl(m_write, F_SETPIPE_SZ, 4096);
  }
  ~OutputPipe() {
    {
      std::lock_guard lock(m_mutex);
      m_end = true;
    }
    m_changed.notify_all();
    if (m_reader.joinable()) m_reader.join();
    ::close(m_read);
    ::close(m_write);
  }
  int WriteEnd() const { return m_write; }
  int Size() const { return m_size; }

  // Reads what comes into the file, from now on until Stop.
  void ReadInto(const std::filesystem::path& file) {
    m_file = file;
    m_reading = true;
    m_reader = std::thread([this] { Run(); });
  }
  void Stop() {
    std::lock_guard lock(m_mutex);
    m_reading = false;
  }
  void Resume() {
    {
      std::lock_guard lock(m_mutex);
      m_reading = true;
    }
    m_changed.notify_all();
  }
  // Bytes written into the pipe and not read.
  int Unread() const {
    int n = 0;
    return ::ioctl(m_read, FIONREAD, &n) == 0 ? n : -1;
  }

 private:
  void Run() {
    std::ofstream out(m_file, std::ios::binary | std::ios::app);
    char buffer[65536];
    for (;;) {
      {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_reading || m_end; });
        if (m_end) return;
      }
      pollfd p{m_read, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      {
        std::lock_guard lock(m_mutex);
        if (!m_reading) continue;  // told to stop while it waited
      }
      const ssize_t n = ::read(m_read, buffer, sizeof(buffer));
      if (n > 0) out.write(buffer, n).flush();
    }
  }

  int m_read = -1, m_write = -1, m_size = 0;
  std::filesystem::path m_file;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_reading = false;
  bool m_end = false;
  std::thread m_reader;
};

// A line's own stamp ("2026-03-05T14:07:09.045+0100, WARN, zarn, ..."), or nothing.
std::optional<std::chrono::system_clock::time_point> Stamp(const std::string& line) {
  std::tm tm{};
  std::istringstream in(line.substr(0, 19));
  in >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%S");
  int ms = 0, offset = 0;
  char sign = 0;
  if (in.fail() || line.size() < 28 || std::sscanf(line.c_str() + 19, ".%3d%c%4d", &ms, &sign, &offset) != 3) {
    return std::nullopt;
  }
  const int offsetMinutes = (offset / 100 * 60 + offset % 100) * (sign == '-' ? -1 : 1);
  const std::time_t utc = ::timegm(&tm) - offsetMinutes * 60;
  return std::chrono::system_clock::from_time_t(utc) + std::chrono::milliseconds(ms);
}

// Lines the real-time threads write when a cycle or a command comes late (docs/logging.md).
bool FromARealTimeThread(const std::string& line) {
  for (const char* text : {": a cycle ended more than one interval late", "cycles end within their interval again",
                           "Got 'am:setpoint' message with a send time that has already passed",
                           ": its send instant is more than send_time_bound", "no 'am:setpoint_applied' response"}) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

std::shared_ptr<vorntypes::VornMode> Mode(std::uint32_t mode, std::uint32_t camera) {
  auto m = vorntypes::VornMode::Create();
  m->setCtrlMode(static_cast<vorntypes::CtrlMode>(mode));
  m->setCamera(static_cast<vorntypes::Camera>(camera));
  return m;
}

// A client's requests, one after the other, until told to stop; the first failure's text.
struct Client {
  std::atomic<bool> stop{false};
  std::size_t answered = 0;
  std::size_t failed = 0;
  std::string firstFailure;
  void Run(const std::function<void()>& request, std::chrono::milliseconds pace = 0ms) {
    auto next = std::chrono::steady_clock::now();
    while (!stop) {
      try {
        request();
        ++answered;
      } catch (const std::exception& e) {
        if (failed++ == 0) firstFailure = e.what();
      }
      next += pace;
      if (pace > 0ms) std::this_thread::sleep_until(next);  // the operator's pace
    }
  }
};

struct Counts {
  std::chrono::steady_clock::time_point at;
  std::size_t m4 = 0, m5 = 0;
  vorn::testing::CpuWaits zarnWaits;  // of zarn's threads, which make and send the commands
};

TEST(SystemStalledOutput, AReaderThatStopsReadingHoldsNeitherTheMirrorsNorTheCommandsAndIsToldWhatItMissed) {
  OutputPipe pipe;
  ASSERT_EQ(pipe.Size(), 4096) << "F_SETPIPE_SZ 4096";
  systemtest::Settings settings;
  settings.output = pipe.WriteEnd();
  systemtest::System sys(settings);
  pipe.ReadInto(sys.Dir() / "vornsup1.out");
  ASSERT_TRUE(sys.StartOperational());
  ASSERT_EQ(sys.Zarn()->SetMode(Mode(0, 1)), "OK") << "TEL_DRIVEN on IMG_GP1";
  const int zarn = sys.ZarnPid();
  ASSERT_GT(zarn, 0);
  // Camera frames at 1 kHz for the whole test.
  const auto camera = sys.StartFrames(static_cast<std::uint32_t>((kBefore + kStall + 60s) / 1ms));
  StallWitness witness;
  const auto count = [&] {
    return Counts{std::chrono::steady_clock::now(), sys.M4().Count(), sys.M5().Count(), vorn::testing::CpuWaits::Of(zarn)};
  };

  // The command rates while the pipe is read.
  const Counts first = count();
  std::this_thread::sleep_for(kBefore);  // the span the rates are measured over
  const Counts before = count();
  const double seconds = std::chrono::duration<double>(before.at - first.at).count();
  const double m4Rate = static_cast<double>(before.m4 - first.m4) / seconds;
  const double m5Rate = static_cast<double>(before.m5 - first.m5) / seconds;
  std::cout << fmt::format("before: M4 {:.0f}, M5 {:.0f} commands a second\n", m4Rate, m5Rate);
  ASSERT_GT(m4Rate, 100.0) << sys.Output();
  ASSERT_GT(m5Rate, 100.0) << sys.Output();

  // The reader stops; the programs fill the page.
  const std::size_t readBefore = sys.Supervisor().Out().size();
  pipe.Stop();
  ASSERT_TRUE(WaitFor([&] { return pipe.Unread() >= 4096 - 200; }, 30s))
      << "the programs wrote " << pipe.Unread() << " bytes into the pipe in 30 s";
  const auto stallStart = std::chrono::system_clock::now();

  // zarn's threads held up 50 ms, as a busy host holds them: their repeating conditions start (a
  // cycle of the bridges ended late, M4 commands found too late) and log from those threads.
  ASSERT_EQ(::kill(zarn, SIGSTOP), 0);
  std::this_thread::sleep_for(50ms);  // the length of the hold, not a wait for the program
  ASSERT_EQ(::kill(zarn, SIGCONT), 0);

  // A client at full speed on vornsup (each Ping logs "Got Ping Command", bounded) and an operator's
  // refused SetMode a second on zarn (each logs its ERROR): every request answered.
  Client pings, setModes;
  auto badMode = Mode(99, 1);
  std::thread pingClient([&, v = sys.Vorn()] { pings.Run([&] { v->Ping(); }); });
  std::thread setModeClient([&, z = sys.Zarn()] { setModes.Run([&] { z->SetMode(badMode); }, 1000ms); });

  std::vector<Counts> windows{count()};
  const auto stallEnd = windows.front().at + kStall;
  while (windows.back().at + kWindow <= stallEnd) {
    std::this_thread::sleep_until(windows.back().at + kWindow);  // the span the rates are measured over
    windows.push_back(count());
  }
  pings.stop = true;
  setModes.stop = true;
  pingClient.join();
  setModeClient.join();

  // The rates in each window of the stall: at least half of those before, unless the host itself
  // held the test's own witness, or one of zarn's threads (a loaded host keeps a busy thread waiting
  // for a CPU, which a sleeping witness hardly sees), back by the time the missing commands stand for.
  for (std::size_t i = 1; i < windows.size(); ++i) {
    const auto& from = windows[i - 1];
    const auto& to = windows[i];
    const double span = std::chrono::duration<double>(to.at - from.at).count();
    for (const auto& [name, rate, got] : {std::tuple{"M4", m4Rate, to.m4 - from.m4}, std::tuple{"M5", m5Rate, to.m5 - from.m5}}) {
      const double least = rate * span / 2;
      if (static_cast<double>(got) >= least) continue;
      const auto missing = std::chrono::milliseconds(static_cast<long long>((least - static_cast<double>(got)) / rate * 1000));
      const auto late = witness.Within(from.at, to.at);
      const auto waited = to.zarnWaits.LongestSince(from.zarnWaits);
      const std::string account =
          fmt::format("{}; a thread of zarn waited {} ms for a CPU in the window", late.Describe(), waited.count());
      if (late.Covers(missing) || waited >= missing) {
        std::cout << fmt::format("[  NOTE    ] left out: {} window {} of the stall ({} commands, half the rate is {:.0f}): "
                                 "the host stalled: {}\n",
                                 name, i, got, least, account);
        continue;
      }
      ADD_FAILURE() << name << " sent " << got << " commands in window " << i << " of the stall (" << span
                    << " s), fewer than half the rate before (" << least << ", " << missing.count()
                    << " ms of commands missing); " << account;
    }
  }
  std::cout << fmt::format("during the stall: {} Pings answered ({} failed), {} SetModes answered ({} failed)\n",
                           pings.answered, pings.failed, setModes.answered, setModes.failed);
  EXPECT_EQ(pings.failed, 0u) << "vornsup's event loop: " << pings.firstFailure;
  EXPECT_GT(pings.answered, 1000u) << "vornsup's event loop was held";
  EXPECT_EQ(setModes.failed, 0u) << "zarn's event loop: " << setModes.firstFailure;
  EXPECT_GE(setModes.answered, 50u) << "zarn's event loop was held";

  // Reading again: what waited comes out, with vornsup's line on what it dropped; nobody has ended.
  pipe.Resume();
  constexpr const char* kDropped = "Standard output took no lines for a while: ";
  EXPECT_TRUE(WaitFor([&] { return sys.Supervisor().Out().find(kDropped, readBefore) != std::string::npos; }, 20s))
      << "no line on the dropped lines within 20 s of reading again";
  EXPECT_EQ(sys.Supervisor().Wait(0ms), -1) << "vornsup ended\n" << sys.Output();
  const std::string zarnState = vornsup_test::ProcessState(zarn);
  EXPECT_TRUE(!zarnState.empty() && zarnState != "Z") << "zarn ended";
  EXPECT_EQ(sys.Std()->GetStatus(), "On;Operational");
  EXPECT_EQ(sys.ZarnStd()->GetStatus(), "On;Operational");

  // What was written of the stall: the drop lines, and the real-time threads' lines stamped within it
  // (they logged: the test proves that they did not wait).
  std::istringstream written(sys.Supervisor().Out().substr(readBefore));
  std::size_t realTime = 0;
  for (std::string line; std::getline(written, line);) {
    if (line.find(kDropped) != std::string::npos) std::cout << line << "\n";
    const auto stamp = Stamp(line);
    if (FromARealTimeThread(line) && stamp && *stamp >= stallStart - 1s) {
      ++realTime;
      std::cout << line << "\n";
    }
  }
  EXPECT_GE(realTime, 1u) << "the real-time threads wrote nothing during the stall: the test proves nothing";
  systemtest::ExpectCleanExit(sys);
}

}  // namespace
}  // namespace vorn_stalledOutput_test
