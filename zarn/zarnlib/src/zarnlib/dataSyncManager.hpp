// The process-wide registry where the producer and the consumers of a latest-value slot meet.
//
// Every thread constructor asks for the slots it writes or reads by the slot's class and instance
// tag; the first to ask creates the slot (a waitable slot then takes the asking thread's busy
// choice for good), later ones get the same slot. The set-up empties the registry (CreateInstance)
// before it builds the threads; afterwards the threads keep their own shared pointers and never
// come back, so a reset never takes a slot away from a thread that holds it.
//
// Threads: no lock. All calls happen on the thread that builds the stream units, before any of
// them starts.
#pragma once

#include "zarnlib/dataSync.hpp"

#include <map>
#include <memory>
#include <typeindex>
#include <utility>

namespace vorn::zarn {

class DataSyncManager {
 public:
  // The slot's concrete class and its instance id (the class's InstanceTag as int).
  using Key = std::pair<std::type_index, int>;

  static DataSyncManager& GetInstance();
  // Empties the registry (Reset), before a new set-up builds its threads.
  static void CreateInstance();
  // Logs "DataSyncManager::Reset()" at INFO and forgets every slot.
  void Reset();

  // The slot under the key, or empty.
  std::shared_ptr<DataSync> GetDataSync(const Key& key) const;
  // The slot under the key; std::runtime_error "no data sync object with given type (<type
  // name>) and instance id (<id>)" when there is none.
  std::shared_ptr<DataSync> GetDataSyncOrThrow(const Key& key) const;
  // Stores the slot under the key, replacing any earlier one, and returns it.
  std::shared_ptr<DataSync> RegisterDataSync(const Key& key, std::shared_ptr<DataSync> sync);

  // The slot of class T and the tag; made from args when there is none yet (args are ignored for
  // an existing slot).
  template <class T, class... Args>
  std::shared_ptr<T> GetOrRegisterDataSync(const typename T::InstanceTag& tag, Args&&... args) {
    const Key key{std::type_index(typeid(T)), static_cast<int>(tag)};
    if (auto existing = GetDataSync(key)) return std::static_pointer_cast<T>(existing);
    return std::static_pointer_cast<T>(RegisterDataSync(key, std::make_shared<T>(std::forward<Args>(args)...)));
  }

 private:
  DataSyncManager() = default;

  std::map<Key, std::shared_ptr<DataSync>> m_syncs;
};

}  // namespace vorn::zarn
