// The supervisor's command path, each beside the bare operation that bounds it in the same run:
// - in the process: a VornCmds Ping posted by the service, taken by the shipped chart (state
//   Ready) and answered by ActionsVorn::Ping, from the caller's thread back to it; beside a bare
//   hand-over of a promise through the same event loop (two thread hand-overs, nothing else);
//   with the heap allocations of one command;
// - over loopback TCP to a vornsup child process: Ping (through the chart) beside GetStatus, which
//   the framework answers from the loop without an event (the same middleware and hand-overs);
// - the escaping of an operator's AddLog text (256 bytes, a few control characters) beside a plain
//   copy of it.
#include "allocationCounter.hpp"

#include "vornsup/actionMgr.hpp"
#include "vornsup/dataContext.hpp"
#include "skolt/logText.hpp"
#include "vornsup/vornCmdsImpl.hpp"

#include "sek/application.hpp"
#include "stdif/stdCmds.hpp"
#include "vorn/testing/program.hpp"
#include "vorn/testing/testSupport.hpp"
#include "vornif/vornCmds.hpp"
#include "wyv/rr/qos.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Sorts the caller's samples in place and reads percentiles by index: 20000 samples give p50 from
// index 10000 and p99 from index 19800. With no samples, as after a skipped run, it sets no
// counters.
void Report(benchmark::State& state, std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  if (us.empty()) return;
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

void BM_BareLoopHandOver(benchmark::State& state) {
  boost::asio::io_context io;
  // The guard keeps io.run() from returning while no handler is queued. Without it the loop thread
  // could finish before the first post, and reply.get() would wait forever.
  auto work = boost::asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    // Shared with the handler because get() can return while set_value is still finishing on the
    // loop thread; the handler's copy keeps the promise alive past the end of the iteration.
    auto promise = std::make_shared<boost::promise<std::string>>();
    auto reply = promise->get_future();
    boost::asio::post(io, [promise] { promise->set_value("Ping!"); });
    benchmark::DoNotOptimize(reply.get());
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  work.reset();
  io.stop();
  // Must come before loop is destroyed, since destroying a joinable std::thread terminates the
  // program.
  loop.join();
  Report(state, us);
}
// Real time, because part of the work runs on the loop thread and would be missing from the
// caller's CPU time.
BENCHMARK(BM_BareLoopHandOver)->Iterations(20000)->UseRealTime();

void BM_PingThroughTheChart(benchmark::State& state) {
  vorn::testing::TempDir dir;
  const auto config = dir.Path() / "config.yaml";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before Init is given its path.
  std::ofstream(config) << "cfg:\n  req_endpoint: \"\"\n  log_level: WARN\n  localsim: 0\n  pesk_db: "
                        << (dir.Path() / "pesk.db").string() << "\n"
                        << "  vorn_start_command: \"\"\n  vorn_start_params: \"\"\n  vorn_start_script: \"\"\n"
                        << "  vorn_start_nwcfg: \"\"\n";
  vorn::app::DataContext dc;
  sek::Application app("vornsup", dc);
  vorn::app::ActionMgr mgr(dc);
  // The strings own the writable buffers that argv points into, so they have to outlive the Init
  // call.
  std::string program = "vornsup", c = "-c", path = config.string();
  char* argv[] = {program.data(), c.data(), path.data(), nullptr};
  if (!app.Init(3, argv, mgr)) {
    state.SkipWithError("the application did not start");
    // Returning is possible here only because the loop thread does not exist yet and needs no
    // join.
    return;
  }
  vorn::app::VornCmdsImpl cmds(app.GetSMAdapter());
  std::thread loop([&] { app.Run(); });
  auto init = std::make_shared<EventsStd::Init>();
  // The future is taken before the event is posted, as the loop thread may handle the event at
  // once.
  auto initReply = init->GetRequest().GetReplyFuture();
  app.GetSMAdapter().PostEvent(init);
  // There is no return on failure: a skipped state runs no iterations, and control still reaches
  // the stop and join below.
  if (initReply.get() != "OK") state.SkipWithError("Init was not answered OK");

  std::vector<double> us;
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const auto a0 = vorn::bench::g_allocations.load(std::memory_order_relaxed);
    auto reply = cmds.Ping();
    // Read before reply.get(), so the count spans the call to Ping up to its return and leaves out
    // the wait for the answer.
    allocations += vorn::bench::g_allocations.load(std::memory_order_relaxed) - a0;
    benchmark::DoNotOptimize(reply.get());
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  app.StopEventLoop();
  loop.join();
  state.counters["handler_allocs"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());
  Report(state, us);
}
BENCHMARK(BM_PingThroughTheChart)->Iterations(20000)->UseRealTime();

// A vornsup child process on a free port, answering once it serves.
class Child {
 public:
  Child() : endpoint(fmt::format("hmq.rr://127.0.0.1:{}/vornsup/", vorn::testing::FreeTcpPort())) {
    program = std::make_unique<vorn::testing::Program>(
        VORNSUP_PROGRAM,
        std::vector<std::string>{"-c", VORNSUP_CONFIG_ROOT "/config/vornsup/config.yaml", "-s", "cfg/req_endpoint=" + endpoint,
                                 "-s", "cfg/log_level=WARN", "-s", "cfg/pesk_db=" + (dir.Path() / "pesk.db").string()},
        dir.Path(), "vornsup");
    juv::wyv::loadWyvForUri(endpoint, {});
    // A short reply time per probe lets the poll below try many times within its 10 s; Init gets
    // 20 s of its own.
    const juv::wyv::rr::qos::QosList qos{std::make_shared<juv::wyv::rr::qos::ReplyTime>(std::chrono::milliseconds(200))};
    // The && sends Init only after GetStatus has given a non-empty answer, and ready becomes true
    // only if Init then answers OK.
    ready = vorn::testing::WaitFor(
        [&] {
          try {
            return !stdif::StdCmdsSync(endpoint + "StdCmds", qos).GetStatus().empty();
          } catch (const std::exception&) {
            // A failed request only means "not serving yet", so the wait goes on.
            return false;
          }
        },
        std::chrono::seconds(10)) &&
        stdif::StdCmdsSync(endpoint + "StdCmds", {std::make_shared<juv::wyv::rr::qos::ReplyTime>(std::chrono::seconds(20))})
                .Init() == "OK";
  }
  ~Child() {
    program->Kill(SIGTERM);
    program->Wait();
  }
  // Declared before program, so it is constructed first and destroyed last: the directory outlives
  // the process object that uses it.
  vorn::testing::TempDir dir;
  std::string endpoint;
  std::unique_ptr<vorn::testing::Program> program;
  bool ready = false;
};

template <class Call>
void RoundTrips(benchmark::State& state, Call call) {
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(call());
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  Report(state, us);
}

void BM_GetStatusOverLoopback(benchmark::State& state) {
  Child child;
  // Child's destructor still stops the process on this early return.
  if (!child.ready) return state.SkipWithError("vornsup did not start");
  stdif::StdCmdsSync client(child.endpoint + "StdCmds", {});
  RoundTrips(state, [&] { return client.GetStatus(); });
}
BENCHMARK(BM_GetStatusOverLoopback)->Iterations(10000)->UseRealTime();

void BM_PingOverLoopback(benchmark::State& state) {
  Child child;
  if (!child.ready) return state.SkipWithError("vornsup did not start");
  vornif::VornCmdsSync client(child.endpoint + "VornCmds", {});
  RoundTrips(state, [&] { return client.Ping(); });
}
BENCHMARK(BM_PingOverLoopback)->Iterations(10000)->UseRealTime();

std::string OperatorText() {
  std::string text;
  while (text.size() < 256) text += "Loop closed on GP2 after \tre-centering;\n seeing 0.8 arcsec\r ";
  // The phrase has 60 characters, so five copies make 300 and the cut leaves 256: four whole
  // copies with three control characters each, 12 in all, and 16 plain characters of the fifth.
  text.resize(256);
  return text;
}

void BM_CopyLogText(benchmark::State& state) {
  const std::string text = OperatorText();
  for (auto _ : state) {
    std::string copy(text);
    // Keeps the compiler from dropping a copy that nothing else reads.
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyLogText);

void BM_EscapeLogText(benchmark::State& state) {
  const std::string text = OperatorText();
  for (auto _ : state) {
    std::string escaped = vorn::common::EscapeLogText(text);
    benchmark::DoNotOptimize(escaped);
  }
}
BENCHMARK(BM_EscapeLogText);

}  // namespace

// CFGPATH is set, replacing any earlier value, before a benchmark can start the application or a
// child process.
int main(int argc, char** argv) {
  ::setenv("CFGPATH", VORNSUP_CONFIG_ROOT, 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
