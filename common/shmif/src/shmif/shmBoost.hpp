// A message queue (topic kind SHM_QUEUE): a Boost.Interprocess message_queue in POSIX shared
// memory named prefix + topic, created for 100 messages of the topic's size with permissions 0660.
// A writer never waits (a full queue drops the message); a reader waits for one message with a
// deadline. Messages of equal priority arrive in sending order; every sender uses priority 0.
//
// Lifetime: whichever endpoint finds no queue creates it; only the endpoint that created a queue
// removes its name when destroyed, so short-lived senders and readers leave a queue that a running
// producer or server still uses. Messages still in a removed queue are lost with the last mapping.
// The creation lock is not taken: the open-or-create below orders concurrent creators.
// Threads: each endpoint is used by one thread; the queue itself is guarded by its own
// process-shared mutex, so any number of endpoints in any processes may use it at once.
// Hot path: TrySend never waits for room and allocates nothing.
#pragma once

#include "shmif/shmIf.hpp"

#include <boost/interprocess/ipc/message_queue.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace vorn::common::shmif {

class ShmBaseBoost {
 public:
  static constexpr std::size_t kMaxMessages = 100;
  static constexpr unsigned kPermissions = 0660;

  virtual ~ShmBaseBoost();
  ShmBaseBoost(const ShmBaseBoost&) = delete;
  ShmBaseBoost& operator=(const ShmBaseBoost&) = delete;

  // Holds an open queue.
  bool IsValid() const noexcept { return m_queue != nullptr; }
  const std::string& Name() const noexcept { return m_name; }
  std::size_t MessageSize() const noexcept { return m_msg_size; }

 protected:
  ShmBaseBoost() = default;

  // Checks that the registry gives the topic the kind SHM_QUEUE (else std::invalid_argument naming
  // the topic, logged at ERROR), then opens or creates the queue with the registry's size and prefix.
  void OpenTopic(const ShmIf& registry, const std::string& topic);

  // Opens the queue prefix + topic, or creates it for 100 messages of size bytes. When both fail:
  // std::runtime_error "Unable to create or open boost message queue " + name. An existing queue is
  // opened with whatever capacity and message size it has.
  void CreateOrOpenBoost(const std::string& prefix, const std::string& topic, std::size_t size);

  std::size_t m_msg_size = 0;  // the topic's message size from the registry
  std::string m_name;          // prefix + topic
  bool m_remove = false;       // this endpoint created the queue and removes its name when destroyed
  std::unique_ptr<boost::interprocess::message_queue> m_queue;
};

class ShmWriterBoost : public ShmBaseBoost {
 public:
  // The registry is used during construction only. Throws as OpenTopic / CreateOrOpenBoost.
  ShmWriterBoost(const ShmIf& registry, const std::string& topic);
  ~ShmWriterBoost() override = default;

  // Sends MessageSize() bytes at priority 0 without waiting. False when the queue is full (the
  // message is dropped; nothing is logged). A queue error (a message larger than the queue's
  // maximum, a failure of its lock) throws std::runtime_error "Boost exception: <text>".
  bool TrySend(const void* data);
};

class ShmReaderBoost : public ShmBaseBoost {
 public:
  // A reader creates the queue when it comes first. Throws as OpenTopic / CreateOrOpenBoost.
  ShmReaderBoost(const ShmIf& registry, const std::string& topic);
  ~ShmReaderBoost() override = default;

  // Receives one message into the buffer (MessageSize() bytes), waiting while the queue is empty
  // until now + the time-out cut to whole milliseconds (under 1 ms does not wait). True when a
  // message of exactly MessageSize() bytes was taken; a message of another length is taken and
  // reported as false. A queue error (such as a queue whose maximum message size exceeds ours)
  // throws std::runtime_error "Boost exception: <text>".
  bool TimedReceive(void* buffer, std::chrono::microseconds timeout);
};

}  // namespace vorn::common::shmif
