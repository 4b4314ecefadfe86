// Request/reply round trips over loopback TCP, with p50, p99 and heap allocations per call:
// - bare ZeroMQ REQ/REP: the bound of any request/reply here;
// - bare ZeroMQ DEALER/ROUTER: the protocol the middleware speaks (its client is a DEALER, its
//   server speaks the ROUTER's side of the protocol over a TCP socket it reads itself), the
//   server thread waiting in zmq_poll;
// - the middleware: a synchronous zarnif client calling SetCRef (a four-field argument) on a
//   server whose service answers at once (envelope, argument checks and conversion on both sides);
// - the same call through an application's event loop: the service posts an event carrying the
//   request, the state chart's action answers it from the loop's thread (the path of every
//   command of the programs).
//
// Like with like: the bare round trips carry the middleware's own request and reply bytes (the
// encoded SetCRef envelope out, the encoded "OK" reply back), each side has its own ZeroMQ context
// with one I/O thread, and the server side is one thread of its own.
//
// BM_SameRun runs the four in alternating blocks, so that the load of a busy machine falls on all
// of them alike, and prints each one's p50/p99 with the ratios to the bare REQ/REP round trip
// (`mw_ratio_p50`, `loop_ratio_p50`). The benchmarks of one kind each follow it. `allocs` counts the
// heap allocations per round trip of both sides (the whole process).
#include "allocationCounter.hpp"

#include "sek/actionMgr.hpp"
#include "sek/events.hpp"
#include "sek/smAdapter.hpp"

#include "wyv/rr/client.hpp"
#include "wyv/rr/envelope.hpp"
#include "wyv/rr/server.hpp"
#include "zarnif/zarnCmds.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zmq.hpp>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Round-trip times of one kind, in µs, and the allocations of the whole process while they ran
// (both sides live in this process).
struct Samples {
  std::vector<double> us;
  std::uint64_t allocations = 0;

  template <class F>
  void Measure(F&& roundTrip, int count) {
    for (int i = 0; i < count; ++i) {
      const auto a0 = vorn::bench::g_allocations.load(std::memory_order_relaxed);
      const auto t0 = Clock::now();
      roundTrip();
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      allocations += vorn::bench::g_allocations.load(std::memory_order_relaxed) - a0;
    }
  }
  double Percentile(int p) {
    std::sort(us.begin(), us.end());
    return us.empty() ? 0 : us[std::min(us.size() - 1, us.size() * p / 100)];
  }
  void Report(benchmark::State& state, const std::string& prefix) {
    state.counters[prefix + "p50_us"] = Percentile(50);
    state.counters[prefix + "p99_us"] = Percentile(99);
    state.counters[prefix + "allocs"] = us.empty() ? 0 : double(allocations) / double(us.size());
  }
};

// The middleware's request and reply bytes for the benchmark's SetCRef, carried by the bare round trips.
const std::string& RequestBytes() {
  static const std::string bytes = juv::wyv::rr::envelope::EncodeRequest(
      20000, "/ZarnCmds", "SetCRef",
      nlohmann::json::array({{{"refPosX", 320}, {"refPosY", 240}, {"centBoxWidth", 16}, {"centBoxHeight", 16}}}));
  return bytes;
}
const std::string& ReplyBytes() {
  static const std::string bytes = juv::wyv::rr::envelope::EncodeReply(20000, "OK");
  return bytes;
}

// Bare REQ/REP: the server thread waits in recv and answers each request with the reply bytes.
class BareReqRep {
 public:
  BareReqRep() : m_address(fmt::format("tcp://127.0.0.1:{}", FreePort())) {
    m_rep.bind(m_address);
    m_rep.set(zmq::sockopt::rcvtimeo, 100);
    m_server = std::thread([this] {
      while (!m_stop) {
        zmq::message_t m;
        if (m_rep.recv(m)) m_rep.send(zmq::buffer(ReplyBytes()), zmq::send_flags::none);
      }
    });
    m_req.connect(m_address);
    RoundTrip();  // connected before the clock runs
  }
  ~BareReqRep() {
    m_stop = true;
    m_server.join();
  }
  void RoundTrip() {
    m_req.send(zmq::buffer(RequestBytes()), zmq::send_flags::none);
    zmq::message_t answer;
    (void)m_req.recv(answer);
  }

 private:
  zmq::context_t m_serverCtx{1}, m_ctx{1};
  std::string m_address;
  zmq::socket_t m_rep{m_serverCtx, zmq::socket_type::rep};
  zmq::socket_t m_req{m_ctx, zmq::socket_type::req};
  std::atomic<bool> m_stop{false};
  std::thread m_server;
};

// Bare DEALER/ROUTER: the server thread waits in zmq_poll and sends the identity back in front of
// the reply bytes; the client sends an empty delimiter and the request, and receives the reply.
class BareDealerRouter {
 public:
  BareDealerRouter() : m_address(fmt::format("tcp://127.0.0.1:{}", FreePort())) {
    m_router.bind(m_address);
    m_server = std::thread([this] {
      zmq::pollitem_t item{m_router.handle(), 0, ZMQ_POLLIN, 0};
      while (!m_stop) {
        zmq::poll(&item, 1, std::chrono::milliseconds(100));
        if (!(item.revents & ZMQ_POLLIN)) continue;
        zmq::message_t identity, delimiter, request;
        while (m_router.recv(identity, zmq::recv_flags::dontwait)) {
          (void)m_router.recv(delimiter);
          (void)m_router.recv(request);
          m_router.send(identity, zmq::send_flags::sndmore);
          m_router.send(zmq::message_t(), zmq::send_flags::sndmore);
          m_router.send(zmq::buffer(ReplyBytes()), zmq::send_flags::none);
        }
      }
    });
    m_dealer.connect(m_address);
    RoundTrip();
  }
  ~BareDealerRouter() {
    m_stop = true;
    m_server.join();
  }
  void RoundTrip() {
    m_dealer.send(zmq::message_t(), zmq::send_flags::sndmore);
    m_dealer.send(zmq::buffer(RequestBytes()), zmq::send_flags::none);
    zmq::message_t delimiter, answer;
    (void)m_dealer.recv(delimiter);
    (void)m_dealer.recv(answer);
  }

 private:
  zmq::context_t m_serverCtx{1}, m_ctx{1};
  std::string m_address;
  zmq::socket_t m_router{m_serverCtx, zmq::socket_type::router};
  zmq::socket_t m_dealer{m_ctx, zmq::socket_type::dealer};
  std::atomic<bool> m_stop{false};
  std::thread m_server;
};

juv::wyv::future<std::string> Ready(std::string s) { return boost::make_ready_future(std::move(s)); }

class ImmediateZarn : public zarnif::AsyncZarnCmds {
 public:
  juv::wyv::future<std::string> SetCRef(const std::shared_ptr<const vorntypes::RefPos>& r) override {
    return Ready(r->getRefPosX() > 0 ? "OK" : "ERROR");
  }
  juv::wyv::future<std::string> Handover() override { return Ready("OK"); }
  juv::wyv::future<std::string> StartGuiding(std::uint8_t) override { return Ready("OK"); }
  juv::wyv::future<std::string> SetCOpt(const std::shared_ptr<const vorntypes::CentOpt>&) override { return Ready("OK"); }
  juv::wyv::future<std::string> SetMode(const std::shared_ptr<const vorntypes::VornMode>&) override { return Ready("OK"); }
  juv::wyv::future<std::string> GetCRef() override { return Ready("OK"); }
  juv::wyv::future<std::string> GetCOpt() override { return Ready("OK"); }
  juv::wyv::future<std::string> GetControlMode() override { return Ready("OK"); }
  juv::wyv::future<std::string> GetActiveCameraFs() override { return Ready("OK"); }
  juv::wyv::future<std::string> EnableGPCentering() override { return Ready("OK"); }
  juv::wyv::future<std::string> DisableGPCentering() override { return Ready("OK"); }
  juv::wyv::future<std::string> GetConfig() override { return Ready("OK"); }
};

namespace BenchEvents {
struct SetCRef : sek::RequestEvent<SetCRef, "BenchEvents.SetCRef", std::shared_ptr<vorntypes::RefPos>> {
  using RequestEvent::RequestEvent;
};
}  // namespace BenchEvents

// SetCRef goes through the event loop; the chart's action answers.
class LoopZarn : public ImmediateZarn {
 public:
  explicit LoopZarn(sek::SMAdapter& adapter) : m_adapter(adapter) {}
  juv::wyv::future<std::string> SetCRef(const std::shared_ptr<const vorntypes::RefPos>& r) override {
    auto event = std::make_shared<BenchEvents::SetCRef>(std::shared_ptr<vorntypes::RefPos>(r->clone()));
    auto reply = event->GetRequest().GetReplyFuture();
    m_adapter.PostEvent(std::move(event));
    return reply;
  }

 private:
  sek::SMAdapter& m_adapter;
};

class Registry : public drelm::Registry {
 public:
  std::shared_ptr<drelm::Action> findAction(const std::string& name) const override {
    return std::make_shared<sek::ActionCallback>(name, [](drelm::Context* c) {
      if (const auto* e = sek::GetEvent<BenchEvents::SetCRef>(c)) e->GetRequest().SetReplyValue("OK");
    });
  }
  std::shared_ptr<drelm::Activity> findActivity(const std::string&) const override { return nullptr; }
};

// A server with the service and a synchronous client calling SetCRef on it.
class MiddlewareCall {
 public:
  explicit MiddlewareCall(std::shared_ptr<juv::wyv::rr::RrEntity> service)
      : m_endpoint(fmt::format("hmq.rr://127.0.0.1:{}/", FreePort())), m_server(m_endpoint) {
    m_server.RegisterService("ZarnCmds", std::move(service));
    m_client = juv::wyv::rr::createClient<zarnif::ZarnCmdsSync>(
        m_endpoint + "ZarnCmds", {std::make_shared<juv::wyv::rr::qos::ReplyTime>(std::chrono::milliseconds(5000))});
    m_ref = m_client->createDataEntity<vorntypes::RefPos>();
    m_ref->setRefPosX(320);
    m_ref->setRefPosY(240);
    m_ref->setCentBoxWidth(16);
    m_ref->setCentBoxHeight(16);
    RoundTrip();  // connected before the clock runs
  }
  void RoundTrip() { benchmark::DoNotOptimize(m_client->SetCRef(m_ref)); }

 private:
  std::string m_endpoint;
  juv::wyv::rr::Server m_server;
  std::unique_ptr<zarnif::ZarnCmdsSync> m_client;
  std::shared_ptr<vorntypes::RefPos> m_ref;
};

// An application's event loop running a one-state chart whose action answers SetCRef.
class EventLoop {
 public:
  EventLoop() : m_adapter(m_io) {
    m_adapter.Load(drelm::Chart::Load(
        R"(<scxml><state id="Ready"><transition event="BenchEvents.SetCRef"><action name="Reply"/></transition></state></scxml>)",
        "bench.xml", m_registry));
    m_adapter.Start();
    m_thread = std::thread([this] { m_io.run(); });
  }
  ~EventLoop() {
    m_io.stop();
    m_thread.join();
  }
  sek::SMAdapter& Adapter() { return m_adapter; }

 private:
  boost::asio::io_context m_io;
  sek::SMAdapter m_adapter;
  Registry m_registry;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work = boost::asio::make_work_guard(m_io);
  std::thread m_thread;
};

// Round trips per benchmark; VORN_BENCH_RR_CALLS sets fewer for runs under valgrind or strace.
const int kCalls = [] {
  const char* text = std::getenv("VORN_BENCH_RR_CALLS");
  const int n = text ? std::atoi(text) : 0;
  return n >= 200 ? n : 20000;
}();

template <class Kind, class... Args>
void RunOne(benchmark::State& state, Args&&... args) {
  Kind kind(std::forward<Args>(args)...);
  Samples samples;
  for (auto _ : state) samples.Measure([&] { kind.RoundTrip(); }, 1);
  samples.Report(state, "");
}

void BM_SameRun(benchmark::State& state) {
  BareReqRep reqRep;
  BareDealerRouter dealerRouter;
  MiddlewareCall middleware(std::make_shared<ImmediateZarn>());
  EventLoop loop;
  MiddlewareCall throughLoop(std::make_shared<LoopZarn>(loop.Adapter()));
  const std::array<std::function<void()>, 4> kinds = {[&] { reqRep.RoundTrip(); }, [&] { dealerRouter.RoundTrip(); },
                                                       [&] { middleware.RoundTrip(); }, [&] { throughLoop.RoundTrip(); }};
  std::array<Samples, 4> samples;
  constexpr int kBlock = 200;
  std::size_t round = 0;
  for (auto _ : state) {
    // One block of each kind per iteration, the order turning round so that none always follows another.
    for (std::size_t k = 0; k < kinds.size(); ++k) {
      const std::size_t i = (k + round) % kinds.size();
      samples[i].Measure(kinds[i], kBlock);
    }
    ++round;
  }
  const double bare = samples[0].Percentile(50);
  samples[0].Report(state, "reqrep_");
  samples[1].Report(state, "dealer_router_");
  samples[2].Report(state, "mw_");
  samples[3].Report(state, "loop_");
  state.counters["mw_ratio_p50"] = bare > 0 ? samples[2].Percentile(50) / bare : 0;
  state.counters["loop_ratio_p50"] = bare > 0 ? samples[3].Percentile(50) / bare : 0;
  state.counters["dealer_router_ratio_p50"] = bare > 0 ? samples[1].Percentile(50) / bare : 0;
}
BENCHMARK(BM_SameRun)->Iterations(kCalls / 200)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BareZmqReqRep(benchmark::State& state) { RunOne<BareReqRep>(state); }
BENCHMARK(BM_BareZmqReqRep)->Iterations(kCalls)->UseRealTime();

void BM_BareZmqDealerRouter(benchmark::State& state) { RunOne<BareDealerRouter>(state); }
BENCHMARK(BM_BareZmqDealerRouter)->Iterations(kCalls)->UseRealTime();

void BM_MiddlewareRoundTrip(benchmark::State& state) {
  RunOne<MiddlewareCall>(state, std::make_shared<ImmediateZarn>());
}
BENCHMARK(BM_MiddlewareRoundTrip)->Iterations(kCalls)->UseRealTime();

void BM_RoundTripThroughEventLoop(benchmark::State& state) {
  EventLoop loop;
  RunOne<MiddlewareCall>(state, std::make_shared<LoopZarn>(loop.Adapter()));
}
BENCHMARK(BM_RoundTripThroughEventLoop)->Iterations(kCalls)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
