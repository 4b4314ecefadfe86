// Request/reply round trips over loopback TCP, with p50 and p99 of each:
// - bare ZeroMQ REQ/REP echo of a 100-byte message: the bound of any request/reply here;
// - the middleware: a synchronous zarnif client calling SetCRef (a four-field argument) on a
//   server whose service answers at once (envelope, argument checks and conversion on both sides);
// - the same call through an application's event loop: the service posts an event carrying the
//   request, the state chart's action answers it from the loop's thread (the path of every
//   command of the programs).
#include "sek/actionMgr.hpp"
#include "sek/events.hpp"
#include "sek/smAdapter.hpp"

#include "wyv/rr/client.hpp"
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

void Report(benchmark::State& state, std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  if (us.empty()) return;
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

void BM_BareZmqReqRep(benchmark::State& state) {
  // A context per side, as the two ends of a call live in two processes.
  zmq::context_t serverCtx, ctx;
  const std::string address = fmt::format("tcp://127.0.0.1:{}", FreePort());
  zmq::socket_t rep(serverCtx, zmq::socket_type::rep);
  rep.bind(address);
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    rep.set(zmq::sockopt::rcvtimeo, 100);
    while (!stop) {
      zmq::message_t m;
      if (rep.recv(m)) rep.send(m, zmq::send_flags::none);
    }
  });
  zmq::socket_t req(ctx, zmq::socket_type::req);
  req.connect(address);
  const std::string payload(100, 'x');
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    req.send(zmq::buffer(payload), zmq::send_flags::none);
    zmq::message_t answer;
    (void)req.recv(answer);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  stop = true;
  echo.join();
  Report(state, us);
}
BENCHMARK(BM_BareZmqReqRep)->Iterations(20000)->UseRealTime();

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

void CallSetCRef(benchmark::State& state, std::shared_ptr<juv::wyv::rr::RrEntity> service) {
  const std::string endpoint = fmt::format("hmq.rr://127.0.0.1:{}/", FreePort());
  juv::wyv::rr::Server server(endpoint);
  server.RegisterService("ZarnCmds", std::move(service));
  auto client = juv::wyv::rr::createClient<zarnif::ZarnCmdsSync>(
      endpoint + "ZarnCmds", {std::make_shared<juv::wyv::rr::qos::ReplyTime>(std::chrono::milliseconds(5000))});
  auto ref = client->createDataEntity<vorntypes::RefPos>();
  ref->setRefPosX(320);
  ref->setRefPosY(240);
  ref->setCentBoxWidth(16);
  ref->setCentBoxHeight(16);
  client->SetCRef(ref);  // connected before the clock runs
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(client->SetCRef(ref));
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  Report(state, us);
}

void BM_MiddlewareRoundTrip(benchmark::State& state) { CallSetCRef(state, std::make_shared<ImmediateZarn>()); }
BENCHMARK(BM_MiddlewareRoundTrip)->Iterations(20000)->UseRealTime();

void BM_RoundTripThroughEventLoop(benchmark::State& state) {
  boost::asio::io_context io;
  sek::SMAdapter adapter(io);
  Registry registry;
  adapter.Load(drelm::Chart::Load(
      R"(<scxml><state id="Ready"><transition event="BenchEvents.SetCRef"><action name="Reply"/></transition></state></scxml>)",
      "bench.xml", registry));
  adapter.Start();
  auto work = boost::asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });
  CallSetCRef(state, std::make_shared<LoopZarn>(adapter));
  io.stop();
  loop.join();
}
BENCHMARK(BM_RoundTripThroughEventLoop)->Iterations(20000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
