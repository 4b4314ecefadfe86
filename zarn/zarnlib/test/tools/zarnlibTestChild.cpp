// What the library's tests run in a child process that starts threads: the tests start it with fork
// and exec (vorn::testing::ChildProcess with an argument list), since a forked copy of the
// multi-threaded test process may not start threads of its own.
//
//   zarnlib_test_child unlocked-thread <cpu>
//     Without the right to lock memory, a unit on <cpu> with a 1 MB NUMA buffer. Exit 0: the unit
//     warned that its buffer failed, has no memory resource, and still started; 2 the right was not
//     dropped, 3 a resource was made anyway, 4 no warning, 5 the unit did not start.
//   zarnlib_test_child limited-lock
//     Without CAP_IPC_LOCK and under a locked-memory limit that holds what is mapped now but not
//     256 MB more, the library's entry object. Exit 0: one "Memory not locked" warning naming the
//     limit, memory left unlocked, and an allocation of 256 MB afterwards succeeds; 1 not exactly one
//     warning, 2 the limit not named, 3 memory locked, 10 the right was not dropped, 11/12 the limit
//     could not be set/read.
//   zarnlib_test_child allocator-arenas
//     The library's entry object, then four threads that each hold an allocation at once. Exit 0:
//     the heap allocator lists no more arenas than before the threads; 10 + n: n arenas more.
//   zarnlib_test_child blas-buffer
//     The library's entry object, then a thread that makes a matrix-vector product of the AO
//     tasks' size, as a unit's first cycle would. Exit 0: the product mapped no new memory (the
//     work buffer was there from set-up); 10 + n: it mapped n MiB.
//   zarnlib_test_child handover-at-load
//     Mode changes before anything asked for the handover manager, as when a mode command arrives
//     before the AO tasks thread has run its first cycle: HIGH_ORDER_CASCADE, INS_DRIVEN_CASCADE,
//     then the AO tasks' steps of the handover. Exit 0: the manager followed them all; 1 the first
//     change stayed in progress (nobody heard of it), 2 the second was not recorded in progress
//     with the source NONE, 3 the manager was not at the handover's start with the source NONE,
//     4 the handover did not complete.
//   Wrong arguments: exit 64.
#include "zarnlib/libMain.hpp"
#include "zarnlib/runtimeMonitor.hpp"
#include "zarnlib/vornHandoverManager.hpp"
#include "zarnlib/vornTelescopeStateManager.hpp"
#include "zarnlib/zarnThread.hpp"

#include "vorn/common/math/linearAlgebra.hpp"

#include "configng/configDocument.hpp"
#include "hirlo/hirlo.hpp"
#include "sek/config.hpp"
#include "skolt/logCapture.hpp"
#include "skolt/logger.hpp"
#include "vorn/testing/testSupport.hpp"

#include <fmt/format.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

long StatusKb(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// A unit that reports ready, then sleeps on its synchronizer until stopped.
class IdleUnit : public vorn::zarn::Thread {
 public:
  IdleUnit(const std::string& name, const juv::configng::PykConfigNode& node) : Thread(name, node, "test unit") {}
  ~IdleUnit() override { Stop(); }
  void Work(std::promise<void>& started) override {
    started.set_value();
    while (WaitUntil(hirlo::Hirlo::now() + 60s)) {
    }
  }
};

int UnlockedThread(const std::string& cpu) {
  if (!vorn::testing::DropMemoryLocking()) return 2;
  vorn::common::LogCapture log;
  const auto node = juv::configng::PykConfigDocument::FromText("cfg: {busy: false, numa_buf_size: 1048576, cpu: " +
                                                               cpu + "}")
                        .Instances()["cfg"];
  IdleUnit unit("Unlocked", node);
  if (unit.GetMemoryResource() != nullptr) return 3;
  if (!log.Contains(vorn::common::kWarnLevel, "Thread Unlocked, setting NUMA buffer has failed, code = ")) return 4;
  auto future = unit.Start();  // still placed, still runs
  if (future.wait_for(5s) != std::future_status::ready) return 5;
  unit.Stop();
  return 0;
}

int LimitedLock() {
  if (!vorn::testing::DropIpcLock()) return 10;
  rlimit l{};
  if (getrlimit(RLIMIT_MEMLOCK, &l) != 0) return 12;
  const rlim_t limit = std::min<rlim_t>(l.rlim_max, static_cast<rlim_t>(StatusKb("VmSize") + 64 * 1024) * 1024);
  l = rlimit{limit, l.rlim_max};
  if (setrlimit(RLIMIT_MEMLOCK, &l) != 0) return 11;
  vorn::common::LogCapture log;
  {
    vorn::zarn::LibMain lib(vorn::testing::UniquePrefix());
    if (log.Count(vorn::common::kWarnLevel, "Memory not locked") != 1) return 1;
    if (!log.Contains(vorn::common::kWarnLevel, fmt::format("the locked-memory limit is {} bytes", limit))) return 2;
  }
  // With future pages locked, this allocation would fail.
  std::vector<char> big(256u << 20);
  std::memset(big.data(), 1, big.size());
  return StatusKb("VmLck") == 0 ? 0 : 3;
}

// The heap allocator's arenas, as malloc_info lists them.
int AllocatorArenas() {
  char* text = nullptr;
  std::size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  malloc_info(0, out);
  std::fclose(out);
  int arenas = 0;
  for (const char* p = text; (p = std::strstr(p, "<heap nr=")) != nullptr; ++p) ++arenas;
  std::free(text);
  return arenas;
}

int ThreadsShareOneArena() {
  vorn::zarn::LibMain lib(vorn::testing::UniquePrefix());
  const int before = AllocatorArenas();
  constexpr int kThreads = 4;
  std::atomic<int> allocated{0};
  std::atomic<bool> release{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      void* p = std::malloc(1000);  // all alive at once: none can take over another's arena
      ++allocated;
      while (!release.load()) std::this_thread::yield();
      std::free(p);
    });
  }
  while (allocated.load() < kThreads) std::this_thread::yield();
  const int after = AllocatorArenas();
  release = true;
  for (auto& t : threads) t.join();
  return after == before ? 0 : 10 + after - before;
}

int FirstProductMapsNothing() {
  vorn::zarn::LibMain lib(vorn::testing::UniquePrefix());
  constexpr std::size_t kRows = 5352;
  constexpr std::size_t kColumns = 64;
  const std::vector<float> m(kRows * kColumns, 0.5f);
  const std::vector<float> x(kColumns, 1.0f);
  std::vector<float> y(kRows, 0.0f);
  long grownKb = 0;
  std::thread([&] {
    const long before = StatusKb("VmSize");
    vorn::common::math::cblas_MultiplyMatrixByVector(CblasNoTrans, 1.0f, m, x, 0.0f, y);
    grownKb = StatusKb("VmSize") - before;
  }).join();
  if (y[0] != 32.0f) return 1;
  return grownKb < 1024 ? 0 : 10 + static_cast<int>(std::min<long>(grownKb / 1024, 240));
}

// Nothing in this process asks for the handover manager before the mode changes: it hears of them
// only if it was made when the library was loaded.
int HandoverAtLoad() {
  using vorn::defs::AoCommandSource;
  using vorn::defs::VornControlMode;
  using vorn::zarn::RuntimeMonitor;
  using vorn::zarn::VornHandoverManager;
  using vorn::zarn::VornTelescopeStateManager;
  sek::Config config("zarn", "ERROR");
  RuntimeMonitor::CreateInstance(config);

  // A change that needs no handover is completed at once.
  VornTelescopeStateManager::SetCurrentControlMode(VornControlMode::HIGH_ORDER_CASCADE);
  if (RuntimeMonitor::GetStateData()->GetTopicData().mode_change_in_progress != 0) return 1;

  // A change into an INS mode starts the handover, which the AO tasks then find under way.
  VornTelescopeStateManager::SetCurrentControlMode(VornControlMode::INS_DRIVEN_CASCADE);
  const auto recorded = RuntimeMonitor::GetStateData()->GetTopicData();
  if (recorded.mode_change_in_progress != 1 || recorded.ao_cmd_source != static_cast<std::int32_t>(AoCommandSource::NONE)) {
    return 2;
  }
  auto& h = VornHandoverManager::GetInstance();  // the AO tasks' first cycle
  if (h.state.load() != VornHandoverManager::kHandoverStarted || h.m4_cmd_source.load() != AoCommandSource::NONE) {
    return 3;
  }
  h.RegisterM4RefShapeUpdate();
  h.RegisterInsCommandReceived(true, VornControlMode::INS_DRIVEN_CASCADE);
  h.RegisterInsCommandReceived(true, VornControlMode::INS_DRIVEN_CASCADE);
  return RuntimeMonitor::GetStateData()->GetTopicData().mode_change_in_progress == 0 ? 0 : 4;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "unlocked-thread" && argc == 3) return UnlockedThread(argv[2]);
  if (mode == "limited-lock" && argc == 2) return LimitedLock();
  if (mode == "allocator-arenas" && argc == 2) return ThreadsShareOneArena();
  if (mode == "blas-buffer" && argc == 2) return FirstProductMapsNothing();
  if (mode == "handover-at-load" && argc == 2) return HandoverAtLoad();
  std::fprintf(stderr,
               "usage: %s unlocked-thread <cpu> | limited-lock | allocator-arenas | blas-buffer | handover-at-load\n",
               argv[0]);
  return 64;
}
