// A stand-in for the field-stabilization or hesp controller that runs in another process: it
// speaks the segment protocol of docs/shared-memory.md through libvorn-shmif, reads the input
// topic, answers on the output topic (controllerPeerAnswers.hpp) and appends every input record it
// read to a log file, and the TAI time at which it read it (int64 ns) to "<log file>.times", for the
// tests and the benchmark to inspect.
//
//   vorn_controller_peer <prefix> fs|hesp <log file> [first_id=N] [skip_at=N] [silent] [nolog]
//                        [log_after] [busy]
//
// first_id (hesp): sample id of the first answer (default 1); skip_at (hesp): the answer with this
// count is left out (its id is never used); silent: read and log, never answer; nolog: keep no log
// (only the ready file), so that answering costs nothing else; log_after: log a record after its
// answer has been placed rather than before (the benchmarks: the file writes stay off the answer's
// path; a reader of the log may then see an answer before its record); busy: wait for each input
// record by polling the topic instead of sleeping on its futex word, giving way to any other
// runnable thread of its CPU at every turn (sched_yield), as a controller that busy-waits on a CPU
// of its own does (the benchmarks' busy-waiting setting).
// Once both endpoints are attached it writes "<log file>.ready" holding the TAI time of attachment
// in nanoseconds. SIGTERM or SIGINT ends it cleanly (endpoints detached), after writing
// "<log file>.unplaced": the number of answers it could not place (no reader attached, or the
// previous answer not taken within 100 ms). SIGKILL leaves its reader registered, like a crashed
// controller.
#include "controllerPeerAnswers.hpp"

#include "hirlo/hirlo.hpp"
#include "shmif/shmIf.hpp"
#include "shmif/shmRt.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace std::chrono_literals;
using vorn::common::shmif::ShmIf;
using vorn::common::shmif::ShmReaderRT;
using vorn::common::shmif::ShmWriterRT;

namespace {

volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

std::int64_t TaiNow() { return hirlo::Hirlo::now().time_since_epoch().count(); }

struct Options {
  std::string prefix;
  std::string kind;
  std::string log;
  std::uint32_t firstId = 1;
  std::uint32_t skipAt = 0;
  bool silent = false;
  bool nolog = false;
  bool logAfter = false;
  bool busy = false;
};

// Writes the number to "<log><suffix>", whole or not at all.
bool WriteNumber(const std::string& log, const char* suffix, long long number) {
  const std::string path = log + suffix;
  const std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (f == nullptr) return false;
  std::fprintf(f, "%lld\n", number);
  std::fclose(f);
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

template <class In, class Out, class Answer>
int Run(const Options& o, const char* inTopic, const char* outTopic, Answer answer) {
  ShmIf registry;
  ShmReaderRT reader(registry, inTopic);
  ShmWriterRT writer(registry, outTopic);
  const int log = o.nolog ? -1 : open(o.log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  const int times = o.nolog ? -1 : open((o.log + ".times").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (!o.nolog && (log < 0 || times < 0)) return 2;
  if (!WriteNumber(o.log, ".ready", TaiNow())) return 3;
  In in{};
  std::uint32_t answers = 0;
  long long unplaced = 0;
  while (g_stop == 0) {
    if (o.busy) {
      if (!reader.TimedReceive(&in, 0us)) {
        sched_yield();
        continue;
      }
    } else if (!reader.TimedReceive(&in, 20ms)) {
      continue;
    }
    const std::int64_t read = TaiNow();
    const auto logRecord = [&] {
      return o.nolog || (write(log, &in, sizeof(in)) == static_cast<ssize_t>(sizeof(in)) &&
                         write(times, &read, sizeof(read)) == static_cast<ssize_t>(sizeof(read)));
    };
    if (!o.logAfter && !logRecord()) return 4;
    if (!o.silent) {
      ++answers;
      if (o.skipAt != 0 && answers == o.skipAt) ++answers;
      const Out out = answer(in, answers);
      // The bridge takes each answer within its cycle; a long wait only means it has stopped.
      if (writer.TimedWrite(&out, 100ms) != ShmWriterRT::WriteResult::kWritten) ++unplaced;
    }
    if (o.logAfter && !logRecord()) return 4;
  }
  if (!o.nolog) {
    close(log);
    close(times);
  }
  return WriteNumber(o.log, ".unplaced", unplaced) ? 0 : 5;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: %s <prefix> fs|hesp <log file> [first_id=N] [skip_at=N] [silent] [nolog] [log_after] [busy]\n",
                 argv[0]);
    return 1;
  }
  Options o{argv[1], argv[2], argv[3]};
  for (int i = 4; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("first_id=", 0) == 0) o.firstId = static_cast<std::uint32_t>(std::stoul(a.substr(9)));
    else if (a.rfind("skip_at=", 0) == 0) o.skipAt = static_cast<std::uint32_t>(std::stoul(a.substr(8)));
    else if (a == "silent") o.silent = true;
    else if (a == "nolog") o.nolog = true;
    else if (a == "log_after") o.logAfter = true;
    else if (a == "busy") o.busy = true;
    else return 1;
  }
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  ShmIf::Setup(o.prefix);
  int code = 1;
  if (o.kind == "fs") {
    code = Run<bridgetest::FieldStablizationTopicIn, bridgetest::FieldStablizationTopicOut>(
        o, "fs_in", "fs_out",
        [](const bridgetest::FieldStablizationTopicIn& in, std::uint32_t) { return bridgetest::FsAnswer(in, TaiNow()); });
  } else if (o.kind == "hesp") {
    code = Run<bridgetest::HespTopicIn, bridgetest::HespTopicOut>(
        o, "hesp_in", "hesp_out", [&](const bridgetest::HespTopicIn& in, std::uint32_t count) {
          return bridgetest::HespAnswer(in, o.firstId + count - 1, TaiNow());
        });
  }
  ShmIf::Teardown();
  return code;
}
