// The process's limit on open descriptors, raised for a server of many connections and handed back
// as it was to the programs the process launches.
//
// RaiseDescriptorLimit raises the soft limit to the hard one, once per process, and remembers the
// soft limit the process had before. A program that launches others calls
// RestoreStartingDescriptorLimit in the child between fork and exec, so that the child starts with
// the soft limit its launcher started with (a raised one would break the child's select() and slow
// its loops over every descriptor), not with what the launcher's servers raised it to.
//
// Threads: any thread. RestoreStartingDescriptorLimit is async-signal-safe (one system call, no
// allocation, no lock): it may run in a child between fork and exec.
#pragma once

#include <cstddef>

namespace vorn::common {

// Raises the soft limit to the hard one (the first call; later calls only answer) and returns the
// soft limit in effect, 2^20 for an unlimited one. A limit that cannot be read is taken as 1024.
std::size_t RaiseDescriptorLimit();

// Sets the soft limit back to what it was before RaiseDescriptorLimit raised it; does nothing when
// it was never raised.
void RestoreStartingDescriptorLimit() noexcept;

}  // namespace vorn::common
