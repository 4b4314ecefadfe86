// A process that serves one request and ends, as an application ends on its exit command: the
// service "Last" at the endpoint given as the only argument answers its first call from another
// thread with "bye"; the main thread then destroys the server and returns from main at once.
// Exit code 0 after that, 2 on a wrong command line, 3 when no request came within 10 s.
#include "wyv/rr/server.hpp"

#include <condition_variable>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace {

using juv::wyv::rr::CommandDesc;
using juv::wyv::rr::InterfaceDesc;

class LastService : public juv::wyv::rr::RrEntity {
 public:
  const InterfaceDesc& GetInterfaceDescription() const override {
    static const InterfaceDesc iface = [] {
      InterfaceDesc d;
      d.name = "test::Last";
      d.commands.push_back({"Last", {}, "answers, then the process ends", [](auto& e, const nlohmann::json&) {
                              return dynamic_cast<LastService&>(e).Last();
                            }});
      return d;
    }();
    return iface;
  }

  juv::wyv::future<std::string> Last() {
    std::lock_guard lock(m_mutex);
    m_promise.emplace();
    auto f = m_promise->get_future();
    m_called.notify_all();
    return f;
  }

  // Waits for the call; answers it on this thread. False when none came in time.
  bool AnswerFirstCall(std::chrono::seconds limit) {
    std::unique_lock lock(m_mutex);
    if (!m_called.wait_for(lock, limit, [&] { return m_promise.has_value(); })) return false;
    m_promise->set_value("bye");
    return true;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_called;
  std::optional<juv::wyv::promise<std::string>> m_promise;
};

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s hmq.rr://HOST:PORT/PATH/\n", argv[0]);
    return 2;
  }
  auto service = std::make_shared<LastService>();
  auto server = std::make_unique<juv::wyv::rr::Server>(argv[1]);
  server->RegisterService("Last", service);
  std::printf("serving\n");
  std::fflush(stdout);
  bool answered = false;
  std::thread loop([&] { answered = service->AnswerFirstCall(std::chrono::seconds(10)); });
  loop.join();
  server.reset();
  return answered ? 0 : 3;
}
