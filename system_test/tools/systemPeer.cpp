// The camera and mirror peers of the system test as processes of their own (libraryPeers.hpp does
// the speaking):
//
//   vorn_system_peer camera <port> <first id> <frames> <spot x> <drop every>
//     sends the frames first id, first id + 1, ... at 1 kHz to 127.0.0.1:<port> (corvi, quilp topic
//     11), leaving out every <drop every>-th datagram (0: none); prints "dropped <n>" and ends 0.
//   vorn_system_peer m5 <port> <log>
//   vorn_system_peer m4 <port> <answer port> <log>
//     receives the mirror's commands on 127.0.0.1:<port> (M4 answers each on <answer port>) until
//     signal 15 or 2. Each command is appended to <log> as it arrives (a PeerCommand), "<log>.ready"
//     is written once the socket is bound, and "<log>.errors" ("<receive errors> <repeats>") at the
//     end.
#include "libraryPeers.hpp"
#include "systemPeerLog.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

int Usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s camera <port> <first id> <frames> <spot x> <drop every>\n"
               "       %s m5 <port> <log>\n       %s m4 <port> <answer port> <log>\n",
               program, program, program);
  return 1;
}

// The camera's frame period. Built with a sanitizer (CI's two cores, -O0 or -O1), zarn's threads
// cannot take 62 datagrams a millisecond and the kernel drops whole frames before zarn sees them;
// there the camera sends at a quarter of the rate. What the tests count does not depend on it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr auto kFramePeriod = 4ms;
#else
constexpr auto kFramePeriod = 1ms;
#endif

int Camera(int port, std::uint32_t firstId, std::uint32_t frames, std::size_t spotX, std::uint32_t dropEvery) {
  librarytest::CorviCamera camera(port, 11);
  camera.DropEvery(dropEvery);
  auto next = std::chrono::steady_clock::now();
  for (std::uint32_t i = 0; i < frames; ++i) {
    next += kFramePeriod;
    std::this_thread::sleep_until(next);  // the camera's frame rate
    camera.Send(firstId + i, hirlo::Hirlo::now(), spotX);
  }
  std::printf("dropped %llu\n", static_cast<unsigned long long>(camera.Dropped()));
  return 0;
}

// Runs the mirror peer made by make(onCommand) until a signal asks to stop.
template <class Make>
int Mirror(const std::string& log, Make make) {
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) return 2;
  auto onCommand = [fd](const auto&, const librarytest::Command& c) {
    const systemtest::PeerCommand record{c.id, c.steps, c.instant.time_since_epoch().count(),
                                         c.arrival.time_since_epoch().count()};
    (void)!::write(fd, &record, sizeof(record));
  };
  // The stop signals are blocked before the peer's thread exists (it inherits the mask) and taken
  // only inside sigsuspend: one that comes before the wait is not lost.
  sigset_t stopSignals, unblocked;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &stopSignals, &unblocked);
  auto peer = make(onCommand);
  std::ofstream(log + ".ready") << "1\n";
  while (g_stop == 0) ::sigsuspend(&unblocked);
  peer->Stop();
  std::ofstream(log + ".errors") << peer->Errors() << " " << peer->Repeats() << "\n";
  ::close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage(argv[0]);
  const std::string kind = argv[1];
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  try {
    if (kind == "camera" && argc == 7) {
      return Camera(std::stoi(argv[2]), static_cast<std::uint32_t>(std::stoul(argv[3])),
                    static_cast<std::uint32_t>(std::stoul(argv[4])), std::stoul(argv[5]),
                    static_cast<std::uint32_t>(std::stoul(argv[6])));
    }
    if (kind == "m5" && argc == 4) {
      const int port = std::stoi(argv[2]);
      return Mirror(argv[3], [port](auto onCommand) { return std::make_unique<librarytest::M5Peer>(port, onCommand); });
    }
    if (kind == "m4" && argc == 5) {
      const int port = std::stoi(argv[2]), answer = std::stoi(argv[3]);
      return Mirror(argv[4], [port, answer](auto onCommand) {
        return std::make_unique<librarytest::M4Peer>(port, answer, onCommand);
      });
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
    return 3;
  }
  return Usage(argv[0]);
}
