// The topic table and the removal of a prefix's queues (shmIf.cpp), for the library's own use
// without a set-up of the registry. Private to the library.
#pragma once

#include "shmif/shmIf.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace vorn::common::shmif {

// The table's rows, in table order.
std::vector<ShmTopicEntry> TopicTable();

// ShmIf::RemoveQueues(prefix, topics), the caller holding the creation lock.
std::size_t RemoveQueuesLocked(const std::string& prefix, const std::vector<std::string>& topics);

}  // namespace vorn::common::shmif
