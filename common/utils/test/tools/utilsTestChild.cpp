// What the utils tests run in a child process that starts threads: the tests start it with fork and
// exec (vorn::testing::ChildProcess with an argument list), since a forked copy of the
// multi-threaded test process may not start threads of its own.
//
//   utils_test_child unlocked-pool <cpu>
//     Without the right to lock memory, a pool of one worker on <cpu> with a 1 MB NUMA buffer.
//     Exit 0: the worker warned that its buffer failed and ran its task without it; 2 the right was
//     not dropped, 3 no warning, 4 the task did not run. 1: wrong arguments.
#include "vorn/common/numaThreadPool.hpp"

#include "configng/configDocument.hpp"
#include "skolt/logCapture.hpp"
#include "skolt/logger.hpp"
#include "vorn/testing/testSupport.hpp"

#include <atomic>
#include <cstdio>
#include <string>

namespace {

int UnlockedPool(const std::string& cpu) {
  if (!vorn::testing::DropMemoryLocking()) return 2;
  vorn::common::LogCapture log;
  const auto node = juv::configng::PykConfigDocument::FromText(
                        "cfg:\n  pool: [{thread_name: unlocked, numa_buf_size: 1048576, cpu: " + cpu + "}]\n")
                        .Instances()["cfg"];
  vorn::common::NumaThreadPool pool(node, "pool", false);
  if (!log.Contains(vorn::common::kWarnLevel, "Pool worker unlocked, setting NUMA buffer has failed")) return 3;
  std::atomic<int> runs{0};
  pool.ProvisionTask(0, [&] { ++runs; });
  pool.Run();
  pool.Wait();
  return runs.load() == 1 ? 0 : 4;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "unlocked-pool" && argc == 3) return UnlockedPool(argv[2]);
  std::fprintf(stderr, "usage: %s unlocked-pool <cpu>\n", argv[0]);
  return 1;
}
