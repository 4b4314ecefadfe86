// One mirror command as the system test's mirror peers log it (tools/systemPeer.cpp), read back by
// the test (systemTestSupport.hpp): the sample id, the steps of the host's TAI clock the peer had
// found by its arrival (librarytest::Command), the send instant in its header and the TAI time right
// after it arrived (ns).
#pragma once

#include <cstdint>

namespace systemtest {

struct PeerCommand {
  std::uint32_t id;
  std::uint32_t steps;
  std::int64_t instant;
  std::int64_t arrival;
};
static_assert(sizeof(PeerCommand) == 24);

}  // namespace systemtest
